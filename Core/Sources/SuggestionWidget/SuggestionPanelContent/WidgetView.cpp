/*
 * Draws the round widget with its progress ring and turns clicks, hovering and menu choices into
 * the supplied actions. Changes of processing, content or chat go through `stateDidChange()`,
 * which filters out repeats and posts `updatePhase()`. That sets the target `processingProgress_`,
 * while the animation moves `drawnProgress_`, the value that `paintEvent()` uses. Keeping the two
 * apart lets a new animation start from what is on screen. The context menu and the popover are
 * both built from `WidgetContextMenu` rows, read at the moment they open.
 */
#include "SuggestionWidget/SuggestionPanelContent/WidgetView.h"

#include "Concurrency/Concurrency.h"
#include "Preferences/UserDefaultsStore.h"
#include "SuggestionWidget/WidgetLocation.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace tarvix {

namespace {

// Subscribes to a value of any type but passes on only the fact that it changed, so handlers read
// the current state themselves. Nothing is called once the view is destroyed.
template <class T>
Subscription onChange(Published<T>& value, QWidget* view, std::function<void()> changed) {
  return value.subscribe(MainExecutor::shared(), [self = QPointer<QWidget>(view), changed](const T&) {
    if (self) changed();
  });
}

}  // namespace

WidgetView::WidgetView(std::shared_ptr<WidgetViewModel> viewModel,
                       std::shared_ptr<SuggestionPanelViewModel> panelViewModel,
                       std::shared_ptr<ChatWindowViewModel> chatWindowViewModel, WidgetActions actions,
                       std::function<bool()> isXcodeFrontmost, QWidget* parent)
    : QWidget(parent),
      viewModel_(std::move(viewModel)),
      panelViewModel_(std::move(panelViewModel)),
      chatWindowViewModel_(std::move(chatWindowViewModel)),
      actions_(std::move(actions)),
      isXcodeFrontmost_(std::move(isXcodeFrontmost)),
      pulse_(new QVariantAnimation(this)) {
  setObjectName("WidgetView");
  setAttribute(Qt::WA_TranslucentBackground);
  setMouseTracking(true);
  pulse_->setEasingCurve(QEasingCurve::InOutQuad);
  QObject::connect(pulse_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    drawnProgress_ = value.toDouble();
    update();
  });
  // These three are recorded before subscribing, so a delivery that merely repeats the current
  // state is recognised in `stateDidChange()` and does not move the phase.
  lastProcessing_ = viewModel_->isProcessing().get();
  lastContentKey_ = panelContentKey();
  auto chat = chatWindowViewModel_->chat().get();
  lastChatId_ = chat ? chat->id() : "";
  subscriptions_.push_back(onChange(viewModel_->isProcessing(), this, [this] { stateDidChange(); }));
  subscriptions_.push_back(onChange(panelViewModel_->content(), this, [this] { stateDidChange(); }));
  subscriptions_.push_back(onChange(chatWindowViewModel_->chat(), this, [this] { stateDidChange(); }));
  subscriptions_.push_back(onChange(viewModel_->isPopoverPresented(), this, [this] { updatePopover(); }));
}

WidgetView::~WidgetView() {
  // The popover is a window without a parent, so Qt would not delete it along with this widget.
  delete popover_;
}

// Identifies the content by a hash of its code, so a new provider with the same text does not
// count as a change. No content gives `nullopt`, which differs from the key of an empty
// suggestion.
std::optional<std::string> WidgetView::panelContentKey() const {
  auto content = panelViewModel_->content().get();
  if (!content) return std::nullopt;
  return "suggestion: " + std::to_string(std::hash<std::string>()(content->provider->code().get()));
}

void WidgetView::stateDidChange() {
  const bool processing = viewModel_->isProcessing().get();
  auto key = panelContentKey();
  auto chat = chatWindowViewModel_->chat().get();
  std::string chatId = chat ? chat->id() : "";
  // Three subscriptions lead here, and `updatePhase()` flips the progress on each call while
  // processing. If two values change before the callbacks run, the first call records both and the
  // second stops here, so the phase moves once.
  if (processing == lastProcessing_ && key == lastContentKey_ && chatId == lastChatId_) return;
  lastProcessing_ = processing;
  lastContentKey_ = key;
  lastChatId_ = chatId;
  // After one turn of the loop, so that the phase sees the state that caused it.
  MainExecutor::shared()->post([self = QPointer<WidgetView>(this)] {
    if (self) self->updatePhase();
  });
}

// While processing, each call switches the target between 0 and 1. Otherwise the target is 1 if
// there is content or a chat, and 0 if there is neither.
void WidgetView::updatePhase() {
  const bool processing = viewModel_->isProcessing().get();
  if (processing) {
    processingProgress_ = 1 - processingProgress_;
  } else {
    processingProgress_ = panelViewModel_->content().get() || chatWindowViewModel_->chat().get() ? 1 : 0;
  }
  pulse_->stop();
  // With the setting off the ring jumps to its target and does not pulse, even while processing.
  if (!value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::animationCCrashSuggestion)) {
    drawnProgress_ = processingProgress_;
    update();
    return;
  }
  pulse_->setDuration(processing ? 2000 : 1000);
  pulse_->setStartValue(drawnProgress_);
  if (processing) {
    // Out and back, for ever: a pulse.
    pulse_->setKeyValueAt(0.5, processingProgress_);
    pulse_->setEndValue(drawnProgress_);
    pulse_->setLoopCount(-1);
  } else {
    // Replaces the whole list of key values. Setting only the start and end would leave the
    // midpoint of an earlier pulse in place, and the ring would detour through it.
    pulse_->setKeyValues({{0, drawnProgress_}, {1, processingProgress_}});
    pulse_->setLoopCount(1);
  }
  pulse_->start();
}

// A chat alone sets the progress to 1 but leaves the ring invisible; only content or processing
// shows it.
double WidgetView::indicatorOpacity() const {
  if (panelViewModel_->content().get()) return 1;
  return viewModel_->isProcessing().get() ? 1 : 0;
}

void WidgetView::setHovering(bool hovering) {
  // Only the step from outside to inside may trigger the suggestion; a repeated `true` just
  // repaints.
  const bool entered = hovering && !isHovering_;
  isHovering_ = hovering;
  update();
  if (!entered) return;
  if (!value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::hoverWidgetViewTriggerSuggestionToggle))
    return;
  // Whether Xcode is in front is asked when the posted task runs, not when the pointer enters.
  // Without a predicate nothing is triggered.
  MainExecutor::shared()->post([self = QPointer<WidgetView>(this)] {
    if (!self || !self->isXcodeFrontmost_ || !self->isXcodeFrontmost_()) return;
    if (self->actions_.onTriggerSuggestionClicked) self->actions_.onTriggerSuggestionClicked();
  });
}

void WidgetView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF bounds = QRectF(rect());
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor::fromRgbF(1, 1, 1, isHovering_ ? 0.5 : 0.15));
  painter.drawEllipse(bounds);
  const QRectF ring = bounds.adjusted(2, 2, -2, -2);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(QColor(0x40, 0x40, 0x40), 3));
  painter.drawEllipse(ring);
  const double opacity = indicatorOpacity();
  if (opacity <= 0) return;
  // A scale of 0 would make the painter's transform impossible to invert, so a tiny value stands
  // in for it.
  const double progress = std::max(drawnProgress_, 0.0001);
  // The pen gets thicker as the ring gets smaller, and the scale below shrinks it again. If
  // `widgetSize()` were 31.5, progress 0.5 would give 30 * 0.5 + 3 = 18, drawn 9 wide; at progress
  // 1 the width is 3.
  const double lineWidth = (widgetSize() - 1.5) * (1 - drawnProgress_) + 3;
  painter.setOpacity(opacity);
  // Moving the origin to the centre makes the ring shrink towards the middle instead of the top
  // left corner.
  painter.translate(ring.center());
  painter.scale(progress, progress);
  painter.setPen(QPen(palette().color(QPalette::Highlight), lineWidth));
  painter.drawEllipse(QRectF(-ring.width() / 2, -ring.height() / 2, ring.width(), ring.height()));
}

void WidgetView::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && actions_.onClick) actions_.onClick();
}

void WidgetView::enterEvent(QEnterEvent*) {
  setHovering(true);
}

void WidgetView::leaveEvent(QEvent*) {
  setHovering(false);
}

// The menu deletes itself when closed, so callers must not keep the pointer. Each action copies
// its row's callback, because `content` is gone when this method returns, before the user can
// choose anything.
QMenu* WidgetView::makeContextMenu() {
  auto* menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  WidgetContextMenu content(viewModel_, chatWindowViewModel_, true, actions_);
  for (auto& row : content.rows()) {
    if (row.kind == WidgetMenuRow::Kind::divider) {
      menu->addSeparator();
      continue;
    }
    // Symbols have no glyphs here: a toggle shows its state as a check mark.
    auto* action = menu->addAction(QString::fromStdString(row.label));
    action->setData(QString::fromStdString(row.image));
    if (row.kind == WidgetMenuRow::Kind::toggle) {
      action->setCheckable(true);
      // The on or off state is taken from the row's image name, so renaming that symbol where rows
      // are made would leave toggles unchecked.
      action->setChecked(row.image == "checkmark.square.fill");
    }
    QObject::connect(action, &QAction::triggered, menu, [run = row.action] {
      if (run) run();
    });
  }
  return menu;
}

void WidgetView::contextMenuEvent(QContextMenuEvent* event) {
  // `popup()` returns at once, which is why the menu lives on the heap and cleans up after itself.
  makeContextMenu()->popup(event->globalPos());
}

void WidgetView::updatePopover() {
  const bool presented = viewModel_->isPopoverPresented().get();
  if (!presented) {
    delete popover_;
    popover_ = nullptr;
    return;
  }
  // An open popover is left as it is, so its rows and text colour stay those of the moment it
  // opened. Closing deletes it, and the next opening builds a new one.
  if (popover_) return;
  popover_ = new QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
  popover_->setObjectName("WidgetPopover");
  auto* layout = new QVBoxLayout(popover_);
  layout->setContentsMargins(5, 5, 5, 5);
  const bool dark = panelViewModel_->colorScheme().get() == ColorScheme::dark;
  const int grey = dark ? 222 : 40;
  WidgetContextMenu content(viewModel_, chatWindowViewModel_, false, actions_);
  for (auto& row : content.rows()) {
    auto* button = new QPushButton(QString::fromStdString(row.label), popover_);
    button->setFlat(true);
    button->setStyleSheet(QString("color: rgb(%1, %1, %1); border: none;").arg(grey));
    QObject::connect(button, &QPushButton::clicked, popover_, [run = row.action] {
      if (run) run();
    });
    layout->addWidget(button);
  }
  // At the widget's leading side.
  popover_->adjustSize();
  // The size has to be settled first, since the position depends on it. With the widget's left
  // edge at x 1000, its middle at y 520 and a popover of 200 by 100, the popover goes to (800,
  // 470): its right edge touches the widget and it is centred vertically.
  const QPoint leading = mapToGlobal(QPoint(0, height() / 2));
  popover_->move(leading.x() - popover_->width(), leading.y() - popover_->height() / 2);
  popover_->show();
}

}  // namespace tarvix
