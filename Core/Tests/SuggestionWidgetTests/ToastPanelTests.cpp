// The toast panel: its reducer starting the shared toast mirror once, and its view stacking the
// mirrored toasts at the window's bottom in list order, in the light scheme, dismissable.
#include "QtTesting/QtTestApplication.h"
#include "SuggestionWidget/FeatureReducers/ToastPanel.h"
#include "SuggestionWidget/SuggestionPanelContent/ToastPanelView.h"
#include "Toast/ToastDependencies.h"
#include "ToastViews/NotificationView.h"
#include "ToastViews/ToastColors.h"
#include "WidgetTestCase.h"

#include <QToolButton>

#include <filesystem>

namespace tarvix {
namespace {

using Message = ToastController::Message;

// Checks the toast panel in two layers over one toast controller. The tests raise toasts on the
// controller; once the store has received start, its reducer mirrors the controller's messages
// into the state, and the view built on that store lays out one message view per toast. News
// travels through tasks, so each step needs a settle before the state or the view is read. Toasts
// that expire do so on the test clock.
class ToastPanelTest : public WidgetTestCase {
 protected:
  // The view goes before the store it was built on. The clock then passes the short display time
  // while the controller, a member, is still alive, so pending expiries can run.
  ~ToastPanelTest() override {
    view.reset();
    store.reset();
    clock->advance(ToastController::shortToastDisplayTime);
  }

  // Puts the fixture's controller into the dependencies, so the reducer mirrors the very
  // controller on which the tests raise toasts.
  void makeStore() {
    DependencyValues values;
    setToastController(values, controller);
    store = ToastPanel::PanelStore::make(ToastPanel::State(), ToastPanel(values));
  }
  // Settles after raising, so that a started mirror already has the toast when this returns, and
  // successive calls keep their order.
  void persistent(const std::string& title) {
    controller->toastPersistent(title, "Details of **" + title + "**.", ToastLevel::warning);
    settle();
  }
  std::vector<std::string> shownTitles() const {
    std::vector<std::string> titles;
    for (auto* message : view->messageViews()) titles.push_back(message->message().title.value_or("-"));
    return titles;
  }

  std::shared_ptr<ToastController> controller = ToastController::make();
  std::shared_ptr<ToastPanel::PanelStore> store;
  std::unique_ptr<ToastPanelView> view;
};

TEST_F(ToastPanelTest, StartBeginsTheMirrorAndASecondStartIsIgnored) {
  makeStore();
  persistent("raised before start");
  EXPECT_TRUE(store->state().toast.messages.empty()) << "nothing is mirrored before start";
  store->send(ToastPanel::Action::start());
  EXPECT_FALSE(store->state().toast.isObservingToastController) << "the start arrives from a task";
  settle();
  EXPECT_TRUE(store->state().toast.isObservingToastController);
  ASSERT_EQ(store->state().toast.messages.size(), 1u) << "the controller still holds it";
  store->send(ToastPanel::Action::start());
  settle();
  // Counting subscribers shows what the message list might not: a second mirror could deliver the
  // same messages and leave the list looking right.
  EXPECT_EQ(controller->messagesPublisher().subscriberCount(), 1u) << "one mirror";
  EXPECT_EQ(store->state().colorScheme, ColorScheme::light);
  EXPECT_FALSE(store->state().alignTopToAnchor);
}

TEST_F(ToastPanelTest, ToastActionsRaiseToastsThroughTheSharedReducer) {
  makeStore();
  store->send(ToastPanel::Action::start());
  settle();
  store->send(ToastPanel::Action::toast(Toast::Action::toast("Indexing finished", ToastLevel::info)));
  settle();
  ASSERT_EQ(store->state().toast.messages.size(), 1u);
  EXPECT_EQ(store->state().toast.messages.front().content.text(), "Indexing finished");
  // The clock moves by exactly the display time, which is enough for the toast to expire; the
  // settle then carries the removal from the controller to the store.
  clock->advance(ToastController::shortToastDisplayTime);
  settle();
  EXPECT_TRUE(store->state().toast.messages.empty());
}

TEST_F(ToastPanelTest, ThreeToastsStackAtTheBottomInOrderAndADismissedMiddleOneClosesTheGap) {
  makeStore();
  store->send(ToastPanel::Action::start());
  settle();
  view = std::make_unique<ToastPanelView>(store, controller);
  view->resize(454, 568);
  view->show();
  for (auto title : {"first", "second", "third"}) persistent(title);
  EXPECT_EQ(shownTitles(), (std::vector<std::string>{"first", "second", "third"}));
  auto views = view->messageViews();
  // QRect::bottom() is top + height - 1, so a message touching the lower edge of the 568 high view
  // has its bottom at 567.
  EXPECT_EQ(views.back()->geometry().bottom(), view->height() - 1) << "stacked at the bottom";
  for (std::size_t i = 1; i < views.size(); ++i) {
    // The extra 1 follows from the same rule: a view with top 10 and height 20 has its bottom at
    // 29, and with the next top at 34 the gap is 34 - 29 - 1 = 4.
    EXPECT_EQ(views[i]->geometry().top() - views[i - 1]->geometry().bottom() - 1, ToastPanelView::spacing);
  }
  for (auto* message : views) {
    EXPECT_LE(message->width(), ToastPanelView::maximumMessageWidth);
    // Integer centres can differ by one when one width is odd and the other even.
    EXPECT_NEAR(message->geometry().center().x(), view->rect().center().x(), 1) << "centred";
  }
  auto folder = std::filesystem::current_path() / "SuggestionWidgetSnapshots";
  std::filesystem::create_directories(folder);
  view->grab().save(QString::fromStdString((folder / "toast-panel-three.png").string()));

  // Remembered to compare by address after the click: equal pointers mean that the remaining views
  // were moved and not built again.
  auto* first = views[0];
  auto* third = views[2];
  views[1]->findChild<QToolButton*>(toast_part::closeButton)->click();
  settle();
  EXPECT_EQ(shownTitles(), (std::vector<std::string>{"first", "third"}));
  auto after = view->messageViews();
  EXPECT_EQ(after[0], first) << "the others keep their views";
  EXPECT_EQ(after[1], third);
  EXPECT_EQ(after[1]->geometry().bottom(), view->height() - 1);
  EXPECT_EQ(after[1]->geometry().top() - after[0]->geometry().bottom() - 1, ToastPanelView::spacing)
      << "no gap";
}

TEST_F(ToastPanelTest, ToastsAreDrawnInTheLightSchemeWhateverTheSystemsIs) {
  makeStore();
  store->send(ToastPanel::Action::start());
  settle();
  // The palette belongs to the whole application, so the old one is kept and put back at the end
  // for the tests that follow.
  auto palette = QApplication::palette();
  QPalette dark = palette;
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  QApplication::setPalette(dark);
  // Without a system that really counts as dark, the light result below would prove nothing.
  ASSERT_EQ(currentAppearance(), Appearance::dark);
  view = std::make_unique<ToastPanelView>(store, controller);
  view->resize(454, 568);
  persistent("in a dark system");
  ASSERT_EQ(view->messageViews().size(), 1u);
  EXPECT_EQ(appearanceOf(view->messageViews().front()), Appearance::light);
  QApplication::setPalette(palette);
}

}  // namespace
}  // namespace tarvix
