// The store: reducing on the main executor, publishing changed state, and effects that send back,
// are cancelled by id, and end with the store.
#include "ComposableStore/ComposableStore.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tarvix {
namespace {

// A counter whose `listen` effect turns every number of a feed into an `add` action.
struct CounterState {
  // The reducer notes additions and listens in `log`, and also uses its length to pick the next
  // feed. Equality compares both fields, so a state counts as changed even if only the log grew.
  int count = 0;
  std::vector<std::string> log;
  bool operator==(const CounterState&) const = default;
};

struct Add {
  int amount;
  bool operator==(const Add&) const = default;
};
struct Listen {
  bool operator==(const Listen&) const = default;
};
struct StopListening {
  bool operator==(const StopListening&) const = default;
};
struct Touch {  // changes nothing
  bool operator==(const Touch&) const = default;
};
struct Fail {
  bool operator==(const Fail&) const = default;
};
using CounterAction = std::variant<Add, Listen, StopListening, Touch, Fail>;

// Has no fields, so any two are equal: all listeners share one id, and a new one can find the one
// before it.
struct ListenID {
  bool operator==(const ListenID&) const = default;
};

using Feed = std::shared_ptr<ChannelReceiver<int>>;

// Each send is awaited before the next number is read, which keeps the actions in feed order. The
// loop ends when the feed does. The frame shares ownership of the feed, so the receiver lives as
// long as the effect holds it.
Task<void> forwardFeed(Feed feed, Send<CounterAction> send) {
  while (auto amount = co_await feed->next()) co_await send(Add{*amount});
}

// The `co_return` makes this a coroutine, so the exception ends up in the task instead of leaving
// the call that creates it.
Task<void> failAtOnce(Send<CounterAction>) {
  throw std::runtime_error("the feed broke");
  co_return;
}

class StoreTest : public ::testing::Test {
 protected:
  // Tests count on a send from this thread being reduced before it returns, which needs the main
  // executor bound here.
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }
  // The test's stores are gone by now: let their cancelled effects end before the next test.
  void TearDown() override { settle(); }

  // Each `Listen` takes the next feed of `feeds` (the effect then owns it), cancelling the listener
  // before it.
  Store<CounterState, CounterAction>::Reducer reducer() {
    // Captures the shared pointer, not the feeds themselves, so feeds added after the reducer was
    // made are still found.
    return [feeds = feeds](CounterState& state, const CounterAction& action) -> Effect<CounterAction> {
      if (auto add = std::get_if<Add>(&action)) {
        state.count += add->amount;
        state.log.push_back("add " + std::to_string(add->amount));
        return Effect<CounterAction>::none();
      }
      if (std::holds_alternative<Listen>(action)) {
        // The index is the log's length before this action is noted: 0 for the first listen, 1 for
        // a second straight after it. An `Add` in between would shift it, and `at` throws if there
        // is no such feed. Emptying the slot leaves the effect as the feed's owner.
        auto feed = std::exchange(feeds->at(state.log.size()), nullptr);
        state.log.push_back("listen");
        // The `true` asks for a listener already running under this id to be cancelled first.
        return Effect<CounterAction>::run(
                   [feed](Send<CounterAction> send) { return forwardFeed(feed, send); })
            .cancellable(ListenID{}, true);
      }
      if (std::holds_alternative<StopListening>(action)) return Effect<CounterAction>::cancel(ListenID{});
      if (std::holds_alternative<Fail>(action)) return Effect<CounterAction>::run(&failAtOnce);
      return Effect<CounterAction>::none();
    };
  }

  // A new feed for the next `Listen`; the test keeps only its sending end.
  ChannelSender<int> addFeed() {
    auto [sender, receiver] = makeChannel<int>();
    feeds->push_back(std::make_shared<ChannelReceiver<int>>(std::move(receiver)));
    return sender;
  }

  // A failed assertion here returns from this function only; the calling test carries on.
  static void settle() { ASSERT_TRUE(drainExecutors()); }

  std::shared_ptr<std::vector<Feed>> feeds = std::make_shared<std::vector<Feed>>();
};

TEST_F(StoreTest, ReducesOnTheMainExecutorAndPublishesOnlyChangedStates) {
  auto store = Store<CounterState, CounterAction>::make(CounterState{}, reducer());
  std::vector<int> published;
  // Subscribing also delivers the current state, hence the leading 0 in the expected list.
  auto token = store->observableState().subscribe(
      MainExecutor::shared(), [&](const CounterState& state) { published.push_back(state.count); });
  store->send(Add{2});
  EXPECT_EQ(store->state().count, 2) << "sent on the main thread: reduced at once";
  store->send(Touch{});
  // Joining makes sure the send has been made before the count is read, so an unchanged 2 means
  // the action is waiting, not that it is yet to be sent.
  std::thread([&] { store->send(Add{3}); }).join();
  EXPECT_EQ(store->state().count, 2) << "sent from another thread: waits for the main executor";
  settle();
  EXPECT_EQ(store->state().count, 5);
  EXPECT_EQ(published, (std::vector<int>{0, 2, 5})) << "the untouched state is not published again";
}

TEST_F(StoreTest, AnActionSentWhileReducingWaitsForTheOneBeingReduced) {
  // The reducer is kept by the store, so a strong pointer in it would keep the store alive for
  // good. It is filled in before the first send, so `lock` succeeds when the reducer runs.
  std::weak_ptr<Store<CounterState, CounterAction>> weak;
  auto inner = reducer();
  auto store = Store<CounterState, CounterAction>::make(
      CounterState{}, [&weak, inner](CounterState& state, const CounterAction& action) {
        // Sends before the inner reducer has logged anything. Only an amount of 1 triggers it, so
        // the added 10 does not send again. Reduced on the spot, the log would start with "add
        // 10".
        if (auto add = std::get_if<Add>(&action); add && add->amount == 1) weak.lock()->send(Add{10});
        return inner(state, action);
      });
  weak = store;
  store->send(Add{1});
  EXPECT_EQ(store->state().log, (std::vector<std::string>{"add 1", "add 10"}));
}

TEST_F(StoreTest, AnEffectSendsItsActionsBackUntilItIsCancelledById) {
  auto sender = addFeed();
  auto store = Store<CounterState, CounterAction>::make(CounterState{}, reducer());
  store->send(Listen{});
  // Both numbers may be sent before the effect has had a turn; the channel keeps them until it
  // reads, giving 1 + 2 = 3.
  sender.send(1);
  sender.send(2);
  settle();
  EXPECT_EQ(store->state().count, 3);

  store->send(StopListening{});
  // Cancelling only asks the effect to stop. It needs a turn on the executor to end and release
  // its feed, and only then does sending report false.
  settle();
  EXPECT_FALSE(sender.send(4)) << "the cancelled effect has let go of its feed";
  settle();
  EXPECT_EQ(store->state().count, 3);
}

TEST_F(StoreTest, StartingAnEffectUnderABusyIdCancelsTheOneInFlight) {
  auto first = addFeed();   // taken by the first Listen (log size 0)
  auto second = addFeed();  // taken by the second Listen (log size 1)
  auto store = Store<CounterState, CounterAction>::make(CounterState{}, reducer());
  store->send(Listen{});
  settle();
  store->send(Listen{});
  settle();
  EXPECT_FALSE(first.send(100)) << "the first listener was cancelled";
  second.send(7);
  settle();
  // A count of exactly 7 also shows that the 100 never reached the store.
  EXPECT_EQ(store->state().count, 7);
}

TEST_F(StoreTest, ReleasingTheStoreCancelsItsEffects) {
  auto sender = addFeed();
  auto store = Store<CounterState, CounterAction>::make(CounterState{}, reducer());
  store->send(Listen{});
  settle();
  // Drops the test's only strong reference; the running listener must not keep the store alive.
  store.reset();
  settle();
  EXPECT_FALSE(sender.send(1));
}

TEST_F(StoreTest, AFailingEffectIsReportedAndTheStoreGoesOn) {
  auto store = Store<CounterState, CounterAction>::make(CounterState{}, reducer());
  ::testing::internal::CaptureStderr();
  store->send(Fail{});
  settle();
  // Compares everything captured, so any other output to stderr during the effect would fail the
  // test too.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "A store effect failed: the feed broke\n");
  store->send(Add{1});
  EXPECT_EQ(store->state().count, 1);
}

// A parent that embeds the counter's actions and effects.
struct ParentAction {
  CounterAction child;
};

TEST_F(StoreTest, AMappedEffectSendsEmbeddedActionsToTheParent) {
  auto sender = addFeed();
  auto child = reducer();
  auto store = Store<CounterState, ParentAction>::make(
      CounterState{}, [child](CounterState& state, const ParentAction& action) {
        // Wraps whatever the child's effect sends: 5 from the feed becomes `Add{5}`, then a
        // `ParentAction` holding it, which this reducer unwraps again through `action.child`.
        return child(state, action.child).template map<ParentAction>([](CounterAction a) {
          return ParentAction{std::move(a)};
        });
      });
  store->send(ParentAction{Listen{}});
  sender.send(5);
  settle();
  EXPECT_EQ(store->state().count, 5);
}

TEST(EffectID, IdsMatchByTypeAndValue) {
  // As empty as `ListenID`, so the type is all that can tell the two ids apart.
  struct Other {
    bool operator==(const Other&) const = default;
  };
  EXPECT_EQ(EffectID(ListenID{}), EffectID(ListenID{}));
  EXPECT_NE(EffectID(ListenID{}), EffectID(Other{}));
  EXPECT_EQ(EffectID(std::string("a")), EffectID(std::string("a")));
  EXPECT_NE(EffectID(std::string("a")), EffectID(std::string("b")));
  EXPECT_NE(EffectID(1), EffectID(1L)) << "equal values of different types are different ids";
  // Equal ids must hash alike, or a hashed container would not find a running effect by its id.
  EXPECT_EQ(std::hash<EffectID>{}(EffectID(ListenID{})), std::hash<EffectID>{}(EffectID(ListenID{})));
}

}  // namespace
}  // namespace tarvix
