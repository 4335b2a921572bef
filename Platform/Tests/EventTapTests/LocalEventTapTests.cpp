// Routing through taps in one process: the answers of several taps, masks, the one-second limit with
// its disabled notice, a throwing callback, the trust gate and the listen-only monitors.
#include "CommonTesting/TemporaryHome.h"
#include "EventTap/EventTap.h"
#include "EventTap/LocalEventTaps.h"
#include "EventTapTesting/EventTapTesting.h"

#include <stdexcept>
#include <vector>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using Kind = CGEventTapAnswer::Kind;

// The fields are the type, the key code and the modifier flags. The second event serves as a
// replacement that can be told apart from the first.
constexpr CGEvent kTab{kCGEventKeyDown, 48, 0};
constexpr CGEvent kReturn{kCGEventKeyDown, 36, 0};

// Installs the local tap system for the life of each test, so taps made through the global
// function land in the same object that route sends events through.
class LocalEventTapTest : public ::testing::Test {
 protected:
  LocalEventTapTest() {
    MainExecutor::shared()->bindToCurrentThread();
    installEventTapSystem(taps);
  }
  ~LocalEventTapTest() override {
    // Moves the manual clock well past the one-second limit, so that timers left over from a route
    // come due before the tap system is removed.
    clock->advance(1min);
    installEventTapSystem(nullptr);
  }

  std::shared_ptr<EventTapPort> tap(CGEventMask mask, CGEventTapCallBack callback,
                                    ExecutorRef executor = MainExecutor::shared()) {
    return CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, CGEventTapOptions::defaultTap, mask,
                            std::move(callback), std::move(executor));
  }
  // Drives the main executor until the route has its answer, which is what lets callbacks on that
  // executor run at all. An empty result means that a tap swallowed the event.
  std::optional<CGEvent> route(CGEvent event) { return runOnMainUntilDone(taps->route(event)); }

  testing::TemporaryHome home;
  testing::TrustedProcess trusted;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
  std::shared_ptr<LocalEventTaps> taps = LocalEventTaps::make();
};

// The answers are functions so that a case can also throw. An empty routed value means the event
// was discarded, and an empty secondSaw that the second tap was never asked.
struct TwoTapsCase {
  const char* name;
  std::function<CGEventTapAnswer()> first;
  std::function<CGEventTapAnswer()> second;
  std::optional<CGEvent> routed;
  std::vector<CGEvent> secondSaw;
};

TEST_F(LocalEventTapTest, EachTapSeesWhatTheOneBeforeItPassedOn) {
  const std::vector<TwoTapsCase> cases = {
      {"both unchanged",
       [] { return CGEventTapAnswer::unchanged(); },
       [] { return CGEventTapAnswer::unchanged(); },
       kTab,
       {kTab}},
      {"replaced, then unchanged",
       [] { return CGEventTapAnswer::replaced(kReturn); },
       [] { return CGEventTapAnswer::unchanged(); },
       kReturn,
       {kReturn}},
      {"unchanged, then discarded",
       [] { return CGEventTapAnswer::unchanged(); },
       [] { return CGEventTapAnswer::discarded(); },
       std::nullopt,
       {kTab}},
      {"discarded ends the route",
       [] { return CGEventTapAnswer::discarded(); },
       [] { return CGEventTapAnswer::replaced(kReturn); },
       std::nullopt,
       {}},
      {"a throwing callback keeps the event",
       []() -> CGEventTapAnswer { throw std::runtime_error("broken tap"); },
       [] { return CGEventTapAnswer::unchanged(); },
       kTab,
       {kTab}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    std::vector<CGEvent> secondSaw;
    // The tap made first is asked first. Both ports end with the iteration and must take their
    // taps with them: the callbacks refer to this iteration's locals, and a leftover discarding
    // tap would swallow the next case's event.
    auto first = tap(CGEventMaskBit(kCGEventKeyDown),
                     [&](CGEventTapProxy, CGEventType, const CGEvent&) { return test.first(); });
    auto second =
        tap(CGEventMaskBit(kCGEventKeyDown), [&](CGEventTapProxy, CGEventType, const CGEvent& event) {
          secondSaw.push_back(event);
          return test.second();
        });
    EXPECT_EQ(route(kTab), test.routed);
    EXPECT_EQ(secondSaw, test.secondSaw);
  }
}

TEST_F(LocalEventTapTest, ATapSeesOnlyTheTypesOfItsMaskWhileItIsValid) {
  std::vector<CGEventType> seen;
  auto port = tap(CGEventMaskBit(kCGEventKeyDown), [&](CGEventTapProxy, CGEventType type, const CGEvent&) {
    seen.push_back(type);
    return CGEventTapAnswer::discarded();
  });
  // Carries the same key code as the Tab press, so only its type can keep it from the tap.
  const CGEvent up{kCGEventKeyUp, 48, 0};
  const CGEvent flags{kCGEventFlagsChanged, 58, kCGEventFlagMaskAlternate};
  EXPECT_EQ(route(up), up);
  EXPECT_EQ(route(flags), flags);
  EXPECT_EQ(route(kTab), std::nullopt);
  CFMachPortInvalidate(port);
  EXPECT_FALSE(port->isValid());
  EXPECT_EQ(route(kTab), kTab);
  EXPECT_EQ(seen, std::vector<CGEventType>{kCGEventKeyDown});
  // The port is still held here, so it is the invalidation that removed the tap and not the
  // release of the last reference.
  EXPECT_EQ(taps->tapCount(), 0u);
}

TEST_F(LocalEventTapTest, ATapThatMissesTheSecondPassesTheEventAndIsDisabledByTimeout) {
  // Keeps posted work until runAll is called, which lets the test decide when the callback finally
  // answers.
  auto slow = std::make_shared<testing::HeldExecutor>();
  std::vector<CGEventType> seen;
  auto port = tap(
      CGEventMaskBit(kCGEventKeyDown),
      [&](CGEventTapProxy, CGEventType type, const CGEvent&) {
        seen.push_back(type);
        return CGEventTapAnswer::discarded();
      },
      slow);

  // Spawned instead of going through the fixture's route, which would not return until the limit
  // had passed and so could not show the moment before it.
  auto routing = spawn(MainExecutor::shared(), taps->route(kTab));
  clock->advance(999ms);
  EXPECT_FALSE(routing.isDone());
  // 999 ms and 1 ms make exactly the one-second limit: the event is still held just before it and
  // passed on unchanged at it.
  clock->advance(1ms);
  ASSERT_TRUE(routing.isDone());
  EXPECT_EQ(routing.wait(), kTab);

  // The late answer is dropped; the notice follows the event it missed.
  slow->runAll();
  // The callback still runs for the event it missed and asks to discard it, but that event has
  // already been passed on.
  EXPECT_EQ(seen, (std::vector<CGEventType>{kCGEventKeyDown, kCGEventTapDisabledByTimeout}));
  // A disabled tap sees nothing more until its owner makes a new one.
  EXPECT_EQ(route(kTab), kTab);
  // Nothing was even queued for the disabled tap, so its executor has no work to run.
  EXPECT_EQ(slow->runAll(), 0u);
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(LocalEventTapTest, WithoutTrustNoTapAndNoMonitorIsMade) {
  AXTrustList::revoke(testing::kTrustedBundleIdentifier);
  auto callback = [](CGEventTapProxy, CGEventType, const CGEvent&) { return CGEventTapAnswer::discarded(); };
  EXPECT_EQ(tap(CGEventMaskBit(kCGEventKeyDown), callback), nullptr);
  EXPECT_EQ(NSEventAddGlobalMonitorForEvents(NSEventMaskFlagsChanged, [](const NSEvent&) {}), nullptr);
  EXPECT_EQ(route(kTab), kTab);

  // Trust is looked at when a tap is made, so granting it again is enough for the next attempt to
  // succeed.
  AXTrustList::grant(testing::kTrustedBundleIdentifier);
  EXPECT_NE(tap(CGEventMaskBit(kCGEventKeyDown), callback), nullptr);
}

TEST_F(LocalEventTapTest, AMonitorSeesModifierChangesAndCannotKeepThem) {
  std::vector<NSEventModifierFlags> seen;
  auto monitor = NSEventAddGlobalMonitorForEvents(
      NSEventMaskFlagsChanged, [&](const NSEvent& event) { seen.push_back(event.modifierFlags); });
  ASSERT_NE(monitor, nullptr);
  const CGEvent option{kCGEventFlagsChanged, 58, kCGEventFlagMaskAlternate};
  // Pressing and releasing Option are both modifier changes with key code 58; only the cleared
  // flags tell the release apart.
  const CGEvent released{kCGEventFlagsChanged, 58, 0};
  EXPECT_EQ(route(option), option);
  EXPECT_EQ(route(released), released);
  EXPECT_EQ(route(kTab), kTab);
  // A monitor has no say in the route's result, so its notification may still be pending when the
  // route ends. Due work is run before the list is read.
  clock->runDue();
  EXPECT_EQ(seen, (std::vector<NSEventModifierFlags>{kCGEventFlagMaskAlternate, 0}));

  NSEventRemoveMonitor(monitor);
  route(option);
  clock->runDue();
  // The count stays at 2: the Tab press was outside the monitor's mask, and the last Option press
  // came after its removal.
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace tarvix
