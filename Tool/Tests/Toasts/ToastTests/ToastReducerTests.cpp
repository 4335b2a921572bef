// The `Toast` reducer in a store: mirroring the controller's list, raising toasts, starting once.
#include "Toast/Toast.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tarvix {
namespace {

using ToastStore = Store<Toast::State, Toast::Action>;

// An action sent to the store reaches the controller, whose published list comes back into the
// state once start has subscribed to it. Much of this runs on the main executor, so tests call
// runDue between sending and looking. The clock is declared ahead of the controller so that it is
// in place first and goes last.
class ToastReducerTest : public ::testing::Test {
 protected:
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }
  // Lets pending removals run and released stores' effects end before the clock goes away.
  void TearDown() override { clock->advance(ToastController::shortToastDisplayTime); }

  // Uses whatever controller the fixture holds at the time of the call, so a test that needs
  // another one must assign it beforehand.
  std::shared_ptr<ToastStore> makeStore(std::vector<ToastController::Message> initial = {}) {
    DependencyValues values;
    setToastController(values, controller);
    return ToastStore::make(Toast::State(std::move(initial)), Toast(values));
  }
  static std::vector<std::string> contents(const Toast::State& state) {
    std::vector<std::string> texts;
    for (const auto& message : state.messages) texts.push_back(message.content.text());
    return texts;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
  std::shared_ptr<ToastController> controller = ToastController::make();
};

TEST_F(ToastReducerTest, RightAfterStartTheStateHoldsTheControllersCurrentList) {
  auto shown = ToastController::make(
      {ToastController::Message("A", ToastLevel::info, std::nullopt, DisplayText::verbatim("already here"))});
  controller = shown;
  auto store = makeStore();
  store->send(Toast::Action::start());
  // The flag is set while the action is handled, before runDue; the list itself arrives only with
  // the first delivery.
  EXPECT_TRUE(store->state().isObservingToastController);
  clock->runDue();
  EXPECT_EQ(contents(store->state()), (std::vector<std::string>{"already here"}));
}

TEST_F(ToastReducerTest, StartingTwiceMakesOneSubscription) {
  auto store = makeStore();
  store->send(Toast::Action::start());
  clock->runDue();
  // The first start has already been carried out, so the second one meets a state that is
  // observing and must not subscribe again.
  store->send(Toast::Action::start());
  clock->runDue();
  EXPECT_EQ(controller->messagesPublisher().subscriberCount(), 1u);
  store.reset();
  // Releasing the store ends the effect, but the subscription is given up only when the executor
  // gets to run.
  clock->runDue();
  EXPECT_EQ(controller->messagesPublisher().subscriberCount(), 0u) << "the mirroring ended with its store";
}

TEST_F(ToastReducerTest, AFourthToastReachesTheStateAsTwoUpdatesInARow) {
  auto store = makeStore();
  store->send(Toast::Action::start());
  clock->runDue();
  for (auto text : {"a", "b", "c"}) store->send(Toast::Action::toast(text, ToastLevel::info));
  clock->runDue();
  std::vector<std::vector<std::string>> seen;
  auto token = store->observableState().subscribe(
      MainExecutor::shared(), [&](const Toast::State& state) { seen.push_back(contents(state)); });
  // Delivers the present state, which becomes the first entry of seen. The two updates caused by
  // "d" follow it: four messages, then three after the oldest is cut.
  clock->runDue();
  store->send(Toast::Action::toast("d", ToastLevel::info));
  clock->runDue();
  EXPECT_EQ(seen,
            (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"a", "b", "c", "d"}, {"b", "c", "d"}}));
  clock->advance(4s);
  EXPECT_TRUE(store->state().messages.empty()) << "the removals are mirrored too";
}

// Raising a toast does not touch the state directly. Without start the controller has the message
// while the store's list stays empty, which shows that mirroring is the only way in.
TEST_F(ToastReducerTest, ToastActionsCallTheControllerAndLeaveTheStateToTheMirroring) {
  auto store = makeStore();
  bool pressed = false;
  store->send(Toast::Action::toastPersistent("Title", "body", ToastLevel::warning, "ns",
                                             ToastButton{"Fix", [&pressed] { pressed = true; }}));
  clock->runDue();
  EXPECT_TRUE(store->state().messages.empty()) << "not started: nothing is mirrored";
  auto messages = controller->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "Title");
  EXPECT_EQ(messages[0].namespace_, "ns");
  ASSERT_TRUE(messages[0].button);
  // The button's function must survive the way through action and controller; comparing messages
  // would not show its loss, as only titles count there.
  messages[0].button->action();
  EXPECT_TRUE(pressed);
}

TEST_F(ToastReducerTest, UpdateMessagesReplacesTheList) {
  auto store = makeStore(
      {ToastController::Message("A", ToastLevel::info, std::nullopt, DisplayText::verbatim("old"))});
  // Handled within send, so no runDue is needed. The list is replaced, not extended: "old" is
  // gone, and observing has not begun.
  store->send(Toast::Action::updateMessages(
      {ToastController::Message("B", ToastLevel::error, std::nullopt, DisplayText::verbatim("new"))}));
  EXPECT_EQ(contents(store->state()), (std::vector<std::string>{"new"}));
  EXPECT_FALSE(store->state().isObservingToastController);
}

TEST(ToastAction, ActionsCompareByCaseAndPayloadWithButtonsByTitle) {
  auto withButton = [](std::function<void()> action) {
    return Toast::Action::toastPersistent("T", "c", ToastLevel::info, std::nullopt,
                                          ToastButton{"Go", std::move(action)});
  };
  // Both buttons are titled "Go", so the actions are equal although their functions differ;
  // neither function is run by the comparison.
  EXPECT_EQ(withButton([] {}), withButton([] { std::abort(); }));
  EXPECT_NE(Toast::Action::toast("c", ToastLevel::info), Toast::Action::toast("c", ToastLevel::warning));
  EXPECT_NE(Toast::Action::toast("c", ToastLevel::info), Toast::Action::toast("c", ToastLevel::info, "ns"));
  EXPECT_EQ(Toast::Action::start(), Toast::Action::start());
  EXPECT_NE(Toast::Action::start(), Toast::Action::updateMessages({}));
}

}  // namespace
}  // namespace tarvix
