// The watch over a stale Accessibility view, on the manual clock: the rate-limited health check, its
// triggers (the switch, bursts of destroyed elements, the timer) and the recovery with its texts.
#include "Dependencies/DependencyValues.h"
#include "NotificationCenter/NotificationCenter.h"
#include "Preferences/UserDefaultsStore.h"
#include "Toast/ToastDependencies.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

namespace tarvix {
namespace {

using Keys = UserDefaultPreferenceKeys;

// These texts are compared byte for byte. A failure text is completed by the reason handed to the
// check, as in kEditorFailure + "Timer", and the recovery text wraps that whole failure and closes
// with "。".
const std::string kEditorFailure = "代码编辑区UI元素焦点获取异常: ";
const std::string kFocusFailure = "UI元素焦点与活动Xcode不一致: ";
const std::string kRecoveryPrefix = "Accessibility API异常，正在重置 Active Xcode。 异常原因：";

// Drives one inspector against the fake element tree. A check shows itself in two ways: a posting
// caught by `posts` when it finds a mismatch, and Accessibility calls counted in `tree` even when
// it finds none.
class MalfunctionWatchTest : public XcodeTestCase {
 protected:
  MalfunctionWatchTest() {
    // Keeps the periodic check out of the other tests, so that the checks they count are those
    // they trigger. The timer test turns it off again, before start().
    setFlag(&Keys::restartXcodeInspectorIfAccessibilityAPIIsMalfunctioningNoTimer, true);
  }
  ~MalfunctionWatchTest() override {
    // The inspector goes first; the minute that follows lets waits still pending on the manual
    // clock run out with no inspector held here.
    inspector.reset();
    clock->advance(1min);
  }

  void setFlag(FeatureFlag (Keys::*key)() const, bool on) { set(*sharedUserDefaults(), on, key); }

  /// A frontmost Xcode whose source editor has the focus.
  void start(bool focusEditor = true) {
    // The window and its focus are in place before the inspector is made, so its first reading
    // already finds them. With focusEditor false the window is focused but no element is.
    window = xcode.addWorkspaceWindow({.documentPath = "/nowhere/a.m", .text = "x"});
    xcode.focus(window.window, focusEditor ? window.sourceEditor : std::nullopt);
    xcode.run(*workspace, true);
    inspector = XcodeInspector::make(workspace);
    ASSERT_TRUE(settleUntil([&] { return inspector->activeXcode().get() != nullptr; }));
    // A notification posted before its registration would be lost, so the tests begin once all 14
    // are in place. The number has to follow the set of notifications observed on the application.
    ASSERT_TRUE(settleUntil([&] { return tree->registeredNotifications(xcode.application()).size() == 14; }));
    clock->runDue();
  }
  // A healthy check posts nothing, so reads of the focused element serve as the trace that it ran.
  std::size_t focusReads() {
    return tree->callCount({.call = AXCall::copyAttributeValue, .name = "AXFocusedUIElement"});
  }
  // Runs the check on the inspector's actor, then lets due work finish, so the listener has
  // already dealt with a posting when this returns.
  void check(const std::string& reason) {
    onActor([&] { inspector->checkAccessibilityHealth(reason); });
    clock->runDue();
  }
  std::vector<std::string> postedTexts() const {
    std::vector<std::string> texts;
    for (const auto& notification : posts.values()) {
      const auto* text = notification.objectAs<std::string>();
      // An object of another type becomes a visible marker, so a wrong payload fails the
      // comparison instead of being dereferenced as null.
      texts.push_back(text ? *text : "(no text)");
    }
    return texts;
  }

  std::shared_ptr<XcodeInspector> inspector;
  // Holds the application element as a placeholder until start() assigns the real window.
  testing::WorkspaceWindowElements window{xcode.application(), {}, {}, {}, {}, {}};
  // Subscribes while the fixture is built, before any inspector exists, so no early posting is
  // missed. Postings made by the tests themselves are recorded too.
  Recorder<Notification> posts{
      NotificationCenter::defaultCenter().notifications(kAccessibilityAPIMalfunctioning)};
};

TEST_F(MalfunctionWatchTest, NoCheckWithinFiveSecondsOfTheLastRecovery) {
  start();
  // The element stays the same but no longer carries the description of a source editor, which is
  // what the check finds wrong once it may run.
  tree->setAttribute(*window.sourceEditor, "AXDescription", std::string("Stale"));
  // At 4.9 s the check must give up before its first Accessibility call, hence the comparison of
  // the total call count. The further 200 ms make 5.1 s, past the limit.
  clock->advance(4900ms);
  const auto calls = tree->callCount();
  check("Timer");
  EXPECT_EQ(tree->callCount(), calls);  // nothing read
  EXPECT_TRUE(posts.values().empty());

  clock->advance(200ms);
  check("Timer");
  EXPECT_EQ(postedTexts(), std::vector<std::string>{kEditorFailure + "Timer"});
  // The listener recovered: the stamp is renewed, so the switch's own check did nothing.
  EXPECT_EQ(inspector->lastRecoveryFromAccessibilityMalfunctioningTimeStamp(), clock->now());
  EXPECT_EQ(posts.count(), 1U);
  EXPECT_FALSE(inspector->focusedEditor().get());  // the stale element is no source editor
}

TEST_F(MalfunctionWatchTest, TheFocusXcodeReportsMustMatchTheOneHeld) {
  // Starts without a focused element, so the inspector holds none and the later disagreement comes
  // from Xcode's side alone.
  start(false);
  EXPECT_EQ(inspector->focusedElement().get(), std::nullopt);
  // Six seconds clear the five-second limit; without them the check would return early and the
  // test would see no posting.
  clock->advance(6s);
  xcode.focusElement(*window.sourceEditor);  // Xcode reports one, none is held
  check("Element Destroyed");
  EXPECT_EQ(postedTexts(), std::vector<std::string>{kFocusFailure + "Element Destroyed"});
}

TEST_F(MalfunctionWatchTest, EqualDescriptionsWithDifferentRolesDoNotMatch) {
  start();
  clock->advance(6s);
  check("Timer");  // the same element: healthy
  EXPECT_TRUE(posts.values().empty());

  // The group shares the editor's description and differs in role, so comparing descriptions alone
  // would call the two equal. The clock has not moved since the healthy check, which shows that
  // such a check does not start a new five-second pause.
  auto group = tree->addChild(
      window.window, {{"AXDescription", std::string("Source Editor")}, {"AXRole", std::string("AXGroup")}});
  xcode.focusElement(group);
  check("Timer");
  EXPECT_EQ(postedTexts(), std::vector<std::string>{kFocusFailure + "Timer"});
}

TEST_F(MalfunctionWatchTest, AFailedFocusReadCountsAsHealthy) {
  start();
  clock->advance(6s);
  // Xcode now reports no focused element although the inspector still holds the editor. With
  // nothing to compare against, the check posts no mismatch.
  xcode.focusElement(std::nullopt);
  check("Timer");
  EXPECT_TRUE(posts.values().empty());
}

TEST_F(MalfunctionWatchTest, TwentyDestroyedElementsGiveOneCheck) {
  start();
  clock->advance(6s);
  auto gone = tree->addChild(window.window);
  // The elements are healthy here, so the burst is judged by focus reads: one check adds exactly
  // one.
  const auto before = focusReads();
  // Each destruction restarts a one-second wait. The posts fall at 0.0, 0.1 and so on to 1.9 s,
  // and the loop ends at 2.0 s; 800 ms more is 0.9 s after the last post, and the next 100 ms
  // complete the second.
  for (int index = 0; index < 20; ++index) {
    xcode.post(gone, "AXUIElementDestroyed");
    clock->advance(100ms);
  }
  clock->advance(800ms);  // 0.9 s after the last
  EXPECT_EQ(focusReads(), before);
  clock->advance(100ms);
  EXPECT_EQ(focusReads(), before + 1);
  // Leaves time for a second check, had the other nineteen posts left waits of their own.
  clock->advance(5s);
  EXPECT_EQ(focusReads(), before + 1);
  EXPECT_TRUE(posts.values().empty());
}

TEST_F(MalfunctionWatchTest, TheTimerChecksEveryTenSecondsUntilItsFlagStopsIt) {
  // Has to precede start(), so that the inspector finds the timer allowed when it is made.
  setFlag(&Keys::restartXcodeInspectorIfAccessibilityAPIIsMalfunctioningNoTimer, false);
  start();
  tree->setAttribute(*window.sourceEditor, "AXDescription", std::string("Stale"));
  // The first tick comes a full ten seconds after the start, not at once: nothing at 9.9 s, one
  // posting at 10 s.
  clock->advance(9900ms);
  EXPECT_TRUE(posts.values().empty());
  clock->advance(100ms);
  EXPECT_EQ(postedTexts(), std::vector<std::string>{kEditorFailure + "Timer"});

  // The recovery left no focused editor; make the focus disagree so that each tick posts.
  xcode.focusElement(window.window);
  // Setting the flag does not cut the current wait short: the tick at 20 s still posts, making
  // two, and the 30 s after it bring none.
  setFlag(&Keys::restartXcodeInspectorIfAccessibilityAPIIsMalfunctioningNoTimer, true);
  clock->advance(10s);  // the wait under way ends with its check
  EXPECT_EQ(posts.count(), 2U);
  clock->advance(30s);
  EXPECT_EQ(posts.count(), 2U);
}

TEST_F(MalfunctionWatchTest, TheRecoveryIsLoggedWhileTheToastFlagIsOff) {
  set(*sharedUserDefaults(), true, &Keys::tarvixVerboseLog);
  start();
  // Posting directly goes past the health check, so the listener's recovery is tested without its
  // five-second limit.
  NotificationCenter::defaultCenter().post(kAccessibilityAPIMalfunctioning, kEditorFailure + "Timer");
  clock->runDue();
  EXPECT_NE(loggedLines().find("  Service: " + kRecoveryPrefix + kEditorFailure + "Timer。\n"),
            std::string::npos);
  EXPECT_EQ(inspector->lastRecoveryFromAccessibilityMalfunctioningTimeStamp(), clock->now());

  // A payload that is no string still triggers the recovery; the reason is simply left empty
  // between the prefix and "。".
  NotificationCenter::defaultCenter().post(kAccessibilityAPIMalfunctioning, 42);  // not a text
  clock->runDue();
  EXPECT_NE(loggedLines().find("  Service: " + kRecoveryPrefix + "。\n"), std::string::npos);
}

TEST_F(MalfunctionWatchTest, TheRecoveryIsAWarningToastWhileTheToastFlagIsOn) {
  setFlag(&Keys::toastForTheReasonWhyXcodeInspectorNeedsToBeRestarted, true);
  auto controller = ToastController::make();
  // The scope stands before start(), so the controller is already the current one when the
  // inspector is made and when the recovery shows its toast.
  DependencyScope scope([&](DependencyValues& values) { setToastController(values, controller); });
  start();
  NotificationCenter::defaultCenter().post(kAccessibilityAPIMalfunctioning, kEditorFailure + "Timer");
  clock->runDue();
  const auto messages = controller->messages();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0].level, ToastLevel::warning);
  EXPECT_EQ(messages[0].namespace_, std::nullopt);
  EXPECT_EQ(messages[0].title, std::nullopt);
  EXPECT_EQ(messages[0].content.text(), kRecoveryPrefix + kEditorFailure + "Timer。");
}

TEST_F(MalfunctionWatchTest, ARecoveryWithoutAnActiveXcodeOnlyTellsWhy) {
  // Made without start(): no Xcode is running, so there is nothing to switch to.
  inspector = XcodeInspector::make(workspace);
  clock->runDue();
  const auto stamp = inspector->lastRecoveryFromAccessibilityMalfunctioningTimeStamp();
  // Moves the clock so that a renewed stamp would differ from the one saved above.
  clock->advance(1s);
  NotificationCenter::defaultCenter().post(kAccessibilityAPIMalfunctioning, std::string("x"));
  clock->runDue();
  EXPECT_EQ(inspector->lastRecoveryFromAccessibilityMalfunctioningTimeStamp(), stamp);
  EXPECT_FALSE(inspector->activeApplication().get());

  inspector->restartObservingActiveXcode();  // before any Xcode was active: nothing
  clock->runDue();
  EXPECT_FALSE(inspector->activeApplication().get());
}

TEST_F(MalfunctionWatchTest, TheManualRestartSwitchesToTheActiveXcodeWhateverIsFrontmost) {
  start();
  const auto xcodeInspector = inspector->activeXcode().get();
  // A second application comes to the front, so the active application and the active Xcode are no
  // longer the same.
  workspace->addApplication(
      {.processIdentifier = 5000, .bundleIdentifier = std::string("com.example.other")});
  ASSERT_TRUE(workspace->activateApplication(5000));
  clock->runDue();
  const auto other = inspector->activeApplication().get();
  ASSERT_EQ(other->processIdentifier(), 5000);
  const auto stamp = inspector->lastRecoveryFromAccessibilityMalfunctioningTimeStamp();

  inspector->restartObservingActiveXcode();
  clock->runDue();
  // The switch goes back to the inspector already held for Xcode, and the application left behind
  // becomes the previous one. Unlike a recovery, this restart posts nothing.
  EXPECT_EQ(inspector->activeApplication().get(), xcodeInspector);
  EXPECT_EQ(inspector->previousActiveApplication().get(), other);
  EXPECT_EQ(inspector->lastRecoveryFromAccessibilityMalfunctioningTimeStamp(), stamp);
  EXPECT_TRUE(posts.values().empty());
}

}  // namespace
}  // namespace tarvix
