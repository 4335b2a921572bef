/*
 * Rebuilds the column of toasts from each published state while reusing the widgets of unchanged
 * messages. `refresh()` empties the layout, then walks the messages and moves each reusable view
 * from `views_` to `kept`, creating the others. Whatever remains in `views_` afterwards has no
 * place in the new list and is deleted. Closing a toast only tells the controller; the column
 * changes when a new state arrives.
 */
#include "SuggestionWidget/SuggestionPanelContent/ToastPanelView.h"

#include "Concurrency/Concurrency.h"
#include "Toast/ToastDependencies.h"
#include "ToastViews/NotificationView.h"
#include "ToastViews/ToastColors.h"

#include <QPointer>
#include <QVBoxLayout>

namespace tarvix {

ToastPanelView::ToastPanelView(std::shared_ptr<ToastPanel::PanelStore> store,
                               std::shared_ptr<ToastController> toastController, QWidget* parent)
    : QWidget(parent),
      store_(std::move(store)),
      toastController_(toastController ? std::move(toastController)
                                       : tarvix::toastController(DependencyValues::current())) {
  setObjectName("ToastPanelView");
  setAttribute(Qt::WA_TranslucentBackground);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  subscription_ = store_->observableState().subscribe(
      MainExecutor::shared(), [self = QPointer<ToastPanelView>(this)](const ToastPanel::State& state) {
        if (self) self->refresh(state);
      });
  refresh(store_->state());
}

void ToastPanelView::refresh(const ToastPanel::State& state) {
  setAppearanceEnvironment(this,
                           state.colorScheme == ColorScheme::dark ? Appearance::dark : Appearance::light);
  auto* layout = static_cast<QVBoxLayout*>(this->layout());
  // Take the layout apart without deleting the views of messages that stay.
  while (auto* item = layout->takeAt(0)) delete item;
  std::map<std::string, NotificationView*> kept;
  // The stretch takes up the spare height: placed first it pushes the toasts to the bottom, placed
  // last it holds them at the top.
  if (!state.alignTopToAnchor) layout->addStretch(1);
  for (const auto& message : state.toast.messages) {
    NotificationView* view = nullptr;
    // The id alone is not enough: a message with the same id but different content gets a new
    // view, and the old one stays in `views_` for deletion below.
    if (auto found = views_.find(message.id); found != views_.end() && found->second->message() == message) {
      view = found->second;
      views_.erase(found);
    } else {
      // The close callback holds its own copy of the id and a share of the controller, because
      // `message` is a reference into a state that may be gone by the time of the click.
      view = new NotificationView(
          message, [controller = toastController_, id = message.id] { controller->dismissMessage(id); },
          this);
    }
    view->setMaximumWidth(maximumMessageWidth);
    layout->addWidget(view, 0, Qt::AlignHCenter);
    view->show();
    kept.emplace(message.id, view);
  }
  if (state.alignTopToAnchor) layout->addStretch(1);
  // Deletion waits for the event loop, so a view whose own close handler led here is not destroyed
  // while that handler is still running.
  for (auto& [id, view] : views_) view->deleteLater();
  views_ = std::move(kept);
  // Positions the views now instead of at the next layout event.
  layout->activate();
}

std::vector<NotificationView*> ToastPanelView::messageViews() const {
  std::vector<NotificationView*> result;
  auto* layout = this->layout();
  // Walks the layout because `views_` is sorted by id, not by position. The stretch item has no
  // widget, so its cast gives null and it is skipped.
  for (int i = 0; i < layout->count(); ++i) {
    if (auto* view = dynamic_cast<NotificationView*>(layout->itemAt(i)->widget())) result.push_back(view);
  }
  return result;
}

}  // namespace tarvix
