// Tab and Esc through the key-down tap, in one process on the manual clock: the accept and dismiss
// tables with their log lines, the Option monitor, the tap following the frontmost application and
// the settings, and its re-creation after a disabling, which `stopForExit` ends for good.
#include "AppKitTesting/FakeWorkspace.h"
#include "CommonTesting/TemporaryHome.h"
#include "EventTap/LocalEventTaps.h"
#include "EventTapTesting/EventTapTesting.h"
#include "KeyBindingManager/EventTapKeyBindingManager.h"
#include "Preferences/UserDefaultsStore.h"

#include <string>
#include <vector>

namespace tarvix::service {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The two process numbers only have to differ and to match the applications registered in the
// fixture's constructor.
constexpr std::int32_t kXcodePid = 4242;
constexpr std::int32_t kOtherPid = 4343;
const std::filesystem::path kDocument = "/Users/a/App/main.swift";

CGEvent keyDown(std::int64_t keyCode, CGEventFlags flags = 0) {
  return {kCGEventKeyDown, keyCode, flags};
}
constexpr std::int64_t kTab = 48;
constexpr std::int64_t kEscape = 53;

// Key events go through local taps, application changes through a fake workspace, and time moves
// only when a test advances the clock. What the manager does is appended to calls and lines, which
// a test takes and compares.
class KeyBindingManagerTest : public ::testing::Test {
 protected:
  KeyBindingManagerTest() {
    MainExecutor::shared()->bindToCurrentThread();
    UserDefaults::resetForTesting();
    // Installed before start() makes the manager, so that its taps land in the object whose
    // tapCount() and route() the tests use.
    installEventTapSystem(taps);
    workspace->addApplication({.processIdentifier = kXcodePid, .bundleIdentifier = "com.apple.dt.Xcode"});
    workspace->addApplication({.processIdentifier = kOtherPid, .bundleIdentifier = "com.example.Other"});
    access->hasActiveXcode = true;
    access->hasFocusedEditor = true;
  }
  ~KeyBindingManagerTest() override {
    // The manager's callbacks capture this fixture, so it is released before the members they use.
    // The clock then moves well past the five-second wait for a disabled tap, letting leftover
    // timers run out while the tap system is still installed.
    manager.reset();
    monitor.reset();
    clock->advance(1min);
    installEventTapSystem(nullptr);
    UserDefaults::resetForTesting();
  }

  void start() {
    manager = std::make_shared<EventTapKeyBindingManager>(callbacks(), environment());
    manager->start();
    settle();
  }
  // The callbacks are matched by position: should accept, accept, expand, collapse, dismiss. Each
  // one records its name, so a test can also check the order in which they were called.
  EventTapKeyBindingManager::Callbacks callbacks() {
    return {[this](const std::filesystem::path& file) {
              calls.push_back("shouldAccept " + file.string());
              // The second half of the pair is the reason for a refusal: {false, "No filespace"}
              // ends up in the log as "not accepting due to: No filespace".
              return shouldAccept;
            },
            [this] { calls.push_back("accept"); }, [this] { calls.push_back("expand"); },
            [this] { calls.push_back("collapse"); }, [this] { calls.push_back("dismiss"); }};
  }
  KeyBindingEnvironment environment() {
    return {.inspectorAccess = access,
            .liveDocumentURL = [this] { return document; },
            .applicationMonitor = monitor,
            .defaults = sharedUserDefaults(),
            .log = [this](const std::string& line) { lines.push_back(line); }};
  }
  // Runs only what is due at the current time and leaves the clock where it is, so a five-second
  // wait is not cut short by settling.
  void settle() { clock->runDue(); }
  void activate(std::int32_t pid) {
    workspace->activateApplication(pid);
    settle();
  }
  void setSettings(bool tab, bool esc) {
    set(*sharedUserDefaults(), tab, &UserDefaultPreferenceKeys::acceptSuggestionWithTab);
    set(*sharedUserDefaults(), esc, &UserDefaultPreferenceKeys::dismissSuggestionWithEsc);
    settle();
  }
  // An empty result means a tap swallowed the event; otherwise it is the event as it was passed
  // on.
  std::optional<CGEvent> route(CGEvent event) { return runOnMainUntilDone(taps->route(event)); }
  // Taking also empties the list, so each comparison covers only what happened since the previous
  // take.
  Lines takeLines() { return std::exchange(lines, {}); }
  Lines takeCalls() { return std::exchange(calls, {}); }

  testing::TemporaryHome home;
  testing::TrustedProcess trusted;
  // Declaration order matters: the manual clock is in place before the taps, the workspace and the
  // monitor are made, and the monitor is built from the workspace.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
  std::shared_ptr<LocalEventTaps> taps = LocalEventTaps::make();
  std::shared_ptr<FakeWorkspace> workspace = FakeWorkspace::make();
  std::shared_ptr<ActiveApplicationMonitor> monitor = ActiveApplicationMonitor::make(workspace);
  int hookDisabledReports = 0;
  // The inspector's second argument is called when a disabled hook is reported; here it only
  // counts.
  std::shared_ptr<ThreadSafeAccessToXcodeInspector> access =
      ThreadSafeAccessToXcodeInspector::make(nullptr, [this] { ++hookDisabledReports; });
  std::optional<std::filesystem::path> document = kDocument;
  std::pair<bool, std::optional<std::string>> shouldAccept{true, std::nullopt};
  std::shared_ptr<EventTapKeyBindingManager> manager;
  Lines lines;
  Lines calls;
};

// One row of the table. arrange runs after the shared state has been put back to "everything
// allows it", so a row changes just the one condition it is about.
struct KeyCase {
  const char* name;
  CGEvent event;
  bool swallowed;
  Lines calls;
  Lines lines;
  std::function<void()> arrange = {};
};

TEST_F(KeyBindingManagerTest, TabAndEscFollowTheirCheckTables) {
  const std::string asked = "shouldAccept " + kDocument.string();
  // Empty on purpose: a key with the wrong modifier, or another key, passes without a log line,
  // whereas a plain Tab or Esc that fails a check logs the reason.
  const Lines refused = {};
  // The expected calls also fix the order of the checks. Rows stopped by the setting, Xcode, the
  // editor or the document have no calls, so the callback is asked only after those have passed.
  // Esc asks the same question as Tab before it dismisses.
  const std::vector<KeyCase> cases = {
      {"Tab with a suggestion",
       keyDown(kTab),
       true,
       {asked, "accept"},
       {"TabToAcceptSuggestion: Accepted suggestion"}},
      {"Option-Tab accepts the expanded suggestion",
       keyDown(kTab, kCGEventFlagMaskAlternate),
       true,
       {asked, "accept"},
       {"TabToAcceptSuggestion: Accepted suggestion"}},
      {"Shift-Tab", keyDown(kTab, kCGEventFlagMaskShift), false, {}, refused},
      {"Control-Tab", keyDown(kTab, kCGEventFlagMaskControl), false, {}, refused},
      {"Command-Tab", keyDown(kTab, kCGEventFlagMaskCommand), false, {}, refused},
      {"Help-Tab", keyDown(kTab, kCGEventFlagMaskHelp), false, {}, refused},
      {"Tab with the setting off",
       keyDown(kTab),
       false,
       {},
       {"TabToAcceptSuggestion: not accepting due to: Tab accept suggestion feature off"},
       [] { set(*sharedUserDefaults(), false, &UserDefaultPreferenceKeys::acceptSuggestionWithTab); }},
      {"Tab without active Xcode",
       keyDown(kTab),
       false,
       {},
       {"TabToAcceptSuggestion: not accepting due to: No active Xcode"},
       [this] { access->hasActiveXcode = false; }},
      {"Tab without focused editor",
       keyDown(kTab),
       false,
       {},
       {"TabToAcceptSuggestion: not accepting due to: No focused editor"},
       [this] { access->hasFocusedEditor = false; }},
      {"Tab without document",
       keyDown(kTab),
       false,
       {},
       {"TabToAcceptSuggestion: not accepting due to: No active document"},
       [this] { document.reset(); }},
      {"Tab in a file without filespace",
       keyDown(kTab),
       false,
       {asked},
       {"TabToAcceptSuggestion: not accepting due to: No filespace"},
       [this] {
         // The only refusal that comes from the callback itself, which is why this row still
         // expects the question in its calls.
         shouldAccept = {false, "No filespace"};
       }},
      {"Esc with a suggestion",
       keyDown(kEscape),
       true,
       {asked, "dismiss"},
       {"TabToAcceptSuggestion: Dismiss suggestion"}},
      {"Option-Esc passes", keyDown(kEscape, kCGEventFlagMaskAlternate), false, {}, refused},
      {"Shift-Esc passes", keyDown(kEscape, kCGEventFlagMaskShift), false, {}, refused},
      {"Esc with the setting off",
       keyDown(kEscape),
       false,
       {},
       {"TabToAcceptSuggestion: not dismissing due to: Esc dismiss suggestion feature off"},
       [] { set(*sharedUserDefaults(), false, &UserDefaultPreferenceKeys::dismissSuggestionWithEsc); }},
      {"Esc without focused editor",
       keyDown(kEscape),
       false,
       {},
       {"TabToAcceptSuggestion: not dismissing due to: No focused editor"},
       [this] { access->hasFocusedEditor = false; }},
      {"another key with a suggestion", keyDown(36), false, {}, refused},
  };
  start();
  activate(kXcodePid);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // All rows share one manager, so whatever an earlier row switched off is restored first. A row
    // that turns off one setting leaves the other on, which keeps the tap installed and lets the
    // refusal be logged.
    setSettings(true, true);
    access->hasActiveXcode = true;
    access->hasFocusedEditor = true;
    document = kDocument;
    shouldAccept = {true, std::nullopt};
    if (test.arrange) test.arrange();
    settle();
    // Drops lines logged while the settings were being changed, so that only those of the routed
    // key are compared.
    takeLines();
    const auto routed = route(test.event);
    EXPECT_EQ(!routed.has_value(), test.swallowed);
    if (routed) {
      // A key that is let through must arrive unchanged, flags included.
      EXPECT_EQ(*routed, test.event);
    }
    EXPECT_EQ(takeCalls(), test.calls);
    EXPECT_EQ(takeLines(), test.lines);
  }
}

// The flags decide, not the key code: code 56 collapses with Shift alone but expands once Option
// is held as well. The third event collapses again although the second already did, so a repeated
// collapse is reported too.
TEST_F(KeyBindingManagerTest, OptionExpandsAndAnyOtherModifierChangeCollapses) {
  start();
  activate(kXcodePid);
  route({kCGEventFlagsChanged, 58, kCGEventFlagMaskAlternate});
  route({kCGEventFlagsChanged, 58, 0});
  route({kCGEventFlagsChanged, 56, kCGEventFlagMaskShift});
  route({kCGEventFlagsChanged, 56, kCGEventFlagMaskShift | kCGEventFlagMaskAlternate});
  settle();
  EXPECT_EQ(takeCalls(), (Lines{"expand", "collapse", "collapse", "expand"}));
}

TEST_F(KeyBindingManagerTest, TheTapAndMonitorFollowTheFrontmostApplicationAndTheSettings) {
  start();
  EXPECT_EQ(taps->tapCount(), 0u);  // nothing is frontmost yet
  activate(kXcodePid);
  EXPECT_EQ(taps->tapCount(), 2u);  // the key-down tap and the Option monitor
  activate(kOtherPid);
  EXPECT_EQ(taps->tapCount(), 0u);
  // With no tap installed the event comes back as it went in, although there is still a suggestion
  // to accept.
  EXPECT_EQ(route(keyDown(kTab)), keyDown(kTab));
  activate(kXcodePid);
  EXPECT_EQ(taps->tapCount(), 2u);

  // One setting is enough to keep both taps; they go away only when Tab and Esc are both off.
  setSettings(false, true);
  EXPECT_EQ(taps->tapCount(), 2u);
  setSettings(false, false);
  EXPECT_EQ(taps->tapCount(), 0u);
  activate(kOtherPid);
  activate(kXcodePid);
  EXPECT_EQ(taps->tapCount(), 0u);  // both off: Xcode in front changes nothing
  // A setting turned on installs both at once, even with another application in front.
  activate(kOtherPid);
  setSettings(true, false);
  EXPECT_EQ(taps->tapCount(), 2u);
  EXPECT_TRUE(manager->tabToAcceptSuggestion()->hasModifierMonitor());
}

TEST_F(KeyBindingManagerTest, ADisabledTapComesBackAfterFiveSecondsButNeverAfterStopForExit) {
  start();
  activate(kXcodePid);
  // The first disabling shows the recovery. It is reported once, keys pass through during the
  // wait, and five seconds later Tab is swallowed again without an application or settings change.
  taps->disableTaps();
  settle();
  EXPECT_EQ(hookDisabledReports, 1);
  EXPECT_EQ(route(keyDown(kTab)), keyDown(kTab));
  clock->advance(5s);
  EXPECT_EQ(route(keyDown(kTab)), std::nullopt);
  // Clears the lines of the first round, so that the next comparison sees only what the second
  // disabling logs.
  takeLines();

  taps->disableTaps();
  settle();
  EXPECT_EQ(takeLines(), Lines{"TabToAcceptSuggestion: Released."});
  // Called while the wait from the second disabling is still running. The steps after it try each
  // way a tap came back in these tests: the timer, Xcode coming to the front and a changed
  // setting.
  manager->stopForExit();
  clock->advance(30s);
  activate(kOtherPid);
  activate(kXcodePid);
  setSettings(true, false);
  setSettings(true, true);
  clock->advance(30s);
  EXPECT_EQ(taps->tapCount(), 0u);
  EXPECT_EQ(takeLines(), Lines{});
  EXPECT_EQ(route(keyDown(kTab)), keyDown(kTab));
  // One report for each disabling; stopping for exit adds none.
  EXPECT_EQ(hookDisabledReports, 2);
}

}  // namespace
}  // namespace tarvix::service
