// The hook's mask, its manipulations, and its survival on the manual clock: the disabled tap dropped
// and made again after 5 seconds, activation that keeps failing, and the stops of the recovery.
#include "CGEventOverride/CGEventHook.h"
#include "CommonTesting/TemporaryHome.h"
#include "EventTap/LocalEventTaps.h"
#include "EventTapTesting/EventTapTesting.h"
#include "NotificationCenter/NotificationCenter.h"

#include <string>
#include <vector>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Two events that differ only in key code, so a test can tell a replaced event from one passed
// through.
constexpr CGEvent kTab{kCGEventKeyDown, 48, 0};
constexpr CGEvent kReturn{kCGEventKeyDown, 36, 0};

// The smallest type usable as a manipulation key: it can be compared and, with the specialization
// below, hashed. Equal ids stand for the same table entry.
struct Key {
  int id;
  bool operator==(const Key&) const = default;
};

}  // namespace
}  // namespace tarvix

// The specialization has to stand outside `tarvix` and before the first use of `Key` as a hashed
// key, which is why the namespaces close and open again. The unnamed namespace reopened below is
// the same one.
template <>
struct std::hash<tarvix::Key> {
  std::size_t operator()(const tarvix::Key& key) const { return std::hash<int>{}(key.id); }
};

namespace tarvix {
namespace {

// The answer is fixed and the event is not looked at. When `calls` is given, it must outlive the
// manipulation, which keeps the bare pointer.
CGEventManipulation answering(std::set<CGEventType> types, CGEventTapAnswer answer, int* calls = nullptr) {
  return {std::move(types), [answer, calls](CGEventTapProxy, CGEventType, const CGEvent&) {
            if (calls) ++*calls;
            return answer;
          }};
}

TEST(CGEventHookMaskTest, TheMaskHoldsTheHooksOwnTypes) {
  // A type's bit is one shifted by its number: key down is 10, key up 11 and flags changed 12, so
  // the three together are 0b111 shifted by 10. A type of 64 or more, like the timeout notice, has
  // no bit in a 64-bit mask and is left out. The any-type entry sets all bits, whatever else is
  // listed.
  const std::vector<std::pair<std::set<CGEventType>, CGEventMask>> cases = {
      {{kCGEventKeyDown}, CGEventMask{1} << 10},
      {{kCGEventKeyDown, kCGEventKeyUp, kCGEventFlagsChanged}, CGEventMask{0b111} << 10},
      {{kAnyEventType}, ~CGEventMask{0}},
      {{kCGEventKeyDown, kAnyEventType}, ~CGEventMask{0}},
      {{kCGEventKeyDown, 64, kCGEventTapDisabledByTimeout}, CGEventMask{1} << 10},
      {{}, 0},
  };
  for (const auto& [types, mask] : cases) EXPECT_EQ(CGEventHook::eventMask(types), mask);
}

TEST(CGEventHookManipulationTest, EveryApplicableManipulationRunsAndTheFirstChangeWins) {
  struct Case {
    const char* name;
    std::vector<CGEventManipulation> manipulations;
    CGEventType type;
    CGEventTapAnswer::Kind result;
  };
  // Counts calls of the later manipulation in the second case. Its answer loses to the earlier
  // discard, but it must still have run once.
  int secondCalls = 0;
  const std::vector<Case> cases = {
      {"unchanged, then discarded",
       {answering({kCGEventKeyDown}, CGEventTapAnswer::unchanged()),
        answering({kCGEventKeyDown}, CGEventTapAnswer::discarded())},
       kCGEventKeyDown,
       CGEventTapAnswer::Kind::discarded},
      {"discarded, then replaced",
       {answering({kCGEventKeyDown}, CGEventTapAnswer::discarded()),
        answering({kCGEventKeyDown}, CGEventTapAnswer::replaced(kReturn), &secondCalls)},
       kCGEventKeyDown,
       CGEventTapAnswer::Kind::discarded},
      {"a type no manipulation lists",
       {answering({kCGEventKeyUp}, CGEventTapAnswer::discarded()),
        answering({}, CGEventTapAnswer::discarded())},
       kCGEventKeyDown,
       CGEventTapAnswer::Kind::unchanged},
      {"every type",
       {answering({kAnyEventType}, CGEventTapAnswer::replaced(kReturn))},
       kCGEventFlagsChanged,
       CGEventTapAnswer::Kind::replaced},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ManipulationTable table;
    // Keys count up from 0 in the order of the list, so "first" in the case names is the order of
    // insertion. A manipulation with an empty set of types applies to nothing.
    int key = 0;
    for (const auto& manipulation : test.manipulations)
      table.insertOrAssign(ManipulationKey::of(Key{key++}), manipulation);
    // The type argument decides which manipulations apply, not the event: the last case passes a
    // flags change together with a key-down event. The null proxy is ignored by these
    // manipulations.
    EXPECT_EQ(CGEventHook::manipulate(table, nullptr, test.type, kTab).kind, test.result);
  }
  EXPECT_EQ(secondCalls, 1);
}

class CGEventHookTest : public ::testing::Test {
 protected:
  // Members are built before this body, so the hook already exists when the tap system is
  // installed. That order works because a tap is first needed in `activate`, which the tests call
  // later.
  CGEventHookTest() {
    MainExecutor::shared()->bindToCurrentThread();
    installEventTapSystem(taps);
  }
  ~CGEventHookTest() override {
    // The hook goes first, so a recovery still waiting comes due within the minute without a hook
    // to restart. The tap system is removed after that.
    hook.reset();
    clock->advance(1min);
    installEventTapSystem(nullptr);
  }

  // An empty result means that a tap discarded the event.
  std::optional<CGEvent> route(CGEvent event) { return runOnMainUntilDone(taps->route(event)); }
  // Hands over the lines and leaves the list empty, so each check sees only what was logged since
  // the one before.
  Lines takeLines() { return std::exchange(lines, {}); }

  testing::TemporaryHome home;
  testing::TrustedProcess trusted;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
  std::shared_ptr<LocalEventTaps> taps = LocalEventTaps::make();
  Lines lines;
  // The callback keeps `this` and writes to `lines`, so `lines` is declared earlier and outlives
  // the hook.
  std::shared_ptr<CGEventHook> hook = CGEventHook::make(
      {kCGEventKeyDown}, kCGHIDEventTap, kCGHeadInsertEventTap, CGEventTapOptions::defaultTap,
      [this](const std::string& line) { lines.push_back(line); });
};

TEST_F(CGEventHookTest, ManipulationsApplyToTheNextEventWithoutANewTap) {
  ASSERT_TRUE(hook->activate());
  EXPECT_EQ(route(kTab), kTab);
  hook->addManipulation(answering({kCGEventKeyDown}, CGEventTapAnswer::replaced(kReturn)),
                        ManipulationKey::of(Key{1}));
  EXPECT_EQ(route(kTab), kReturn);
  // The same key again replaces the manipulation instead of adding a second, so the event is now
  // discarded and not turned into a return key.
  hook->addManipulation(answering({kCGEventKeyDown}, CGEventTapAnswer::discarded()),
                        ManipulationKey::of(Key{1}));
  EXPECT_EQ(route(kTab), std::nullopt);
  hook->removeManipulation(ManipulationKey::of(Key{1}));
  // Key 2 was never added. Removing it must leave the table and the tap as they are.
  hook->removeManipulation(ManipulationKey::of(Key{2}));
  EXPECT_EQ(route(kTab), kTab);
  EXPECT_EQ(taps->tapCount(), 1u);
}

TEST_F(CGEventHookTest, ActivatingTwiceKeepsOneTapAndDeactivatingWithoutTapIsSilent) {
  hook->deactivate();
  EXPECT_EQ(takeLines(), Lines{});
  EXPECT_TRUE(hook->activate());
  EXPECT_TRUE(hook->activate());
  EXPECT_EQ(taps->tapCount(), 1u);
  hook->deactivate();
  hook->deactivate();
  // Of three deactivations only the one that had a tap leaves a line. The second activation still
  // reports success but says that it is already listening.
  EXPECT_EQ(takeLines(), (Lines{"Activated.", "Already listening to events.", "Deactivate."}));
  EXPECT_EQ(taps->tapCount(), 0u);
}

TEST_F(CGEventHookTest, ADisabledTapIsReleasedAndMadeAgainFiveSecondsLater) {
  // The discard serves as a probe: the key vanishes while a tap exists and passes through while
  // none does. It is not added again after the restart, so it must survive the loss of the tap.
  hook->addManipulation(answering({kCGEventKeyDown}, CGEventTapAnswer::discarded()),
                        ManipulationKey::of(Key{1}));
  ASSERT_TRUE(hook->activate());
  int disabledNotices = 0;
  auto observation = NotificationCenter::defaultCenter().addObserver(
      kHookIsDisabledNotification, MainExecutor::shared(), [&](const Notification&) { ++disabledNotices; });

  taps->disableTaps();
  // The notice is delivered on the main executor, so the observer has not counted it until this
  // step runs.
  clock->runDue();
  EXPECT_EQ(disabledNotices, 1);
  EXPECT_EQ(takeLines(), (Lines{"Activated.", "Released."}));
  EXPECT_FALSE(hook->hasTap());
  EXPECT_EQ(route(kTab), kTab);  // nothing taps the keys meanwhile

  // 4999 ms is one short of the five seconds, so the restart must come with the next single
  // millisecond.
  clock->advance(4999ms);
  EXPECT_EQ(takeLines(), Lines{});
  clock->advance(1ms);
  EXPECT_EQ(takeLines(), (Lines{"Trying to restart.", "Activated.", "Restarted."}));
  EXPECT_TRUE(hook->hasTap());
  EXPECT_FALSE(hook->isRecovering());
  EXPECT_EQ(route(kTab), std::nullopt);
  // Six more periods without a line show that the recovery ended with its first success.
  clock->advance(30s);
  EXPECT_EQ(takeLines(), Lines{});
}

TEST_F(CGEventHookTest, AFailedActivationIsRetriedEveryFiveSecondsUntilItSucceeds) {
  AXTrustList::revoke(testing::kTrustedBundleIdentifier);
  EXPECT_FALSE(hook->activate());
  EXPECT_TRUE(hook->isRecovering());
  // Each step covers one period and gives one attempt. A failed attempt leaves only its "Trying to
  // restart." line, and the failed first activation leaves none.
  clock->advance(5s);
  clock->advance(5s);
  EXPECT_EQ(takeLines(), (Lines{"Trying to restart.", "Trying to restart."}));

  AXTrustList::grant(testing::kTrustedBundleIdentifier);
  clock->advance(5s);
  EXPECT_EQ(takeLines(), (Lines{"Trying to restart.", "Activated.", "Restarted."}));
  EXPECT_EQ(taps->tapCount(), 1u);
}

TEST_F(CGEventHookTest, DeactivatingStopsARunningRecoveryEvenWithoutTap) {
  AXTrustList::revoke(testing::kTrustedBundleIdentifier);
  EXPECT_FALSE(hook->activate());
  // With the permission back, a retry that was still alive would succeed and show up as a line and
  // a tap. The 20 seconds below give it four chances.
  AXTrustList::grant(testing::kTrustedBundleIdentifier);
  hook->deactivate();
  EXPECT_FALSE(hook->isRecovering());
  clock->advance(20s);
  EXPECT_EQ(takeLines(), Lines{});
  EXPECT_FALSE(hook->hasTap());
  EXPECT_EQ(taps->tapCount(), 0u);
}

}  // namespace
}  // namespace tarvix
