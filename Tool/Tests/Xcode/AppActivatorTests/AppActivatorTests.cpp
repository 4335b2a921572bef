// Bringing this program to the front (with its System Events fallback, run by a stand-in osascript
// that records its input) and giving the front back to the application or Xcode remembered before.
#include "AppActivator/AppActivator.h"
#include "AppleScript/AppleScript.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/StubOsascript.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include <unistd.h>

#include <cmath>

namespace tarvix {
namespace {

class AppActivatorTest : public XcodeTestCase {
 protected:
  ~AppActivatorTest() override {
    // The shared reference goes before the fixture's own, so that the inspector can be released
    // here. The minute then lets delayed work left by a test come due before the activating hook
    // is removed.
    XcodeInspector::setSharedForTesting(nullptr);
    inspector.reset();
    clock->advance(1min);
    installAppActivating(nullptr);
  }

  // The inspector is also made the shared one because the functions under test take no inspector
  // argument. Applications meant to be known from the start are added before this call.
  void startInspector() {
    inspector = XcodeInspector::make(workspace);
    XcodeInspector::setSharedForTesting(inspector);
    clock->runDue();
  }
  void activate(std::int32_t pid) {
    // A failed assertion leaves only this helper, not the calling test, so the test's later checks
    // still run.
    ASSERT_TRUE(workspace->activateApplication(pid));
    clock->runDue();
  }
  std::vector<std::string> recordedScripts() {
    EXPECT_EQ(osascript.scripts().size(), osascript.runs().size());  // each run was "-e" and a script
    return osascript.scripts();
  }
  std::shared_ptr<RunningApplication> addOther(std::int32_t pid) {
    return workspace->addApplication(
        {.processIdentifier = pid, .bundleIdentifier = std::string("com.example.other")});
  }

  // Scripts go through the real runner, and the stub below takes the place of the program it
  // starts. The runs are therefore recorded from a separate process under the temporary home.
  ScopedAppleScriptRunner runner{std::make_shared<OsascriptRunner>()};
  testing::StubOsascript osascript{STUB_OSASCRIPT_PATH, home.path() / "osascript-runs"};
  std::shared_ptr<XcodeInspector> inspector;
};

TEST_F(AppActivatorTest, ARefusedActivationFallsBackToSystemEvents) {
  // This process is not among the workspace's applications, so the platform refuses.
  activateThisApp(0.3);
  // 0.3 seconds is 300 ms: at 299 nothing has been requested, and the last millisecond makes the
  // activation due.
  clock->advance(299ms);
  EXPECT_TRUE(workspace->activationRequests().empty());
  clock->advance(1ms);
  // The script runs outside the manual clock, so advancing the clock cannot finish it and the test
  // has to wait for the record to appear.
  ASSERT_TRUE(settleUntil([&] { return recordedScripts().size() == 1; }));
  EXPECT_EQ(workspace->activationRequests(), std::vector<std::int32_t>{getpid()});
  EXPECT_EQ(recordedScripts(),
            std::vector<std::string>{"tell application \"System Events\"\n"
                                     "    set frontmost of the first process whose unix id is " +
                                     std::to_string(getpid()) +
                                     " to true\n"
                                     "end tell"});
}

TEST_F(AppActivatorTest, AnAcceptedActivationNeedsNoScript) {
  // Listing this process among the applications is what makes the request succeed. It is also the
  // only one listed, so `front()` below is this process.
  workspace->addApplication({.processIdentifier = getpid()});
  activateThisApp(0);
  clock->runDue();
  EXPECT_EQ(workspace->activationRequests(), std::vector<std::int32_t>{getpid()});
  EXPECT_TRUE(workspace->runningApplications().front()->isActive());
  EXPECT_TRUE(recordedScripts().empty());
}

TEST_F(AppActivatorTest, AFailingScriptEndsQuietly) {
  // The activation is refused as this process is not listed, and the fallback then finds no
  // program to run. That failure must not reach the caller, and the first request stays recorded.
  setOsascriptPath(home.path() / "no-such-osascript");
  activateThisApp(0);
  clock->runDue();
  EXPECT_EQ(workspace->activationRequests(), std::vector<std::int32_t>{getpid()});
}

TEST_F(AppActivatorTest, ThePreviousApplicationIsTheOneRememberedBeforeTheDelay) {
  // Xcode is active before the inspector starts, so activating 5000 makes Xcode the previous
  // application.
  xcode.run(*workspace, true);
  addOther(5000);
  addOther(5001);
  startInspector();
  activate(5000);
  ASSERT_EQ(inspector->previousActiveApplication().get()->processIdentifier(), xcode.pid());

  activatePreviousActiveApp(0.2);
  clock->runDue();  // read, and now waiting
  activate(5001);   // the previous application is 5000 from here on
  ASSERT_EQ(inspector->previousActiveApplication().get()->processIdentifier(), 5000);
  // The check is relative to this count, so activations the test made itself do not matter, only
  // the one request the delay ends in.
  const auto requests = workspace->activationRequests().size();
  clock->advance(199ms);
  EXPECT_EQ(workspace->activationRequests().size(), requests);
  clock->advance(1ms);
  ASSERT_EQ(workspace->activationRequests().size(), requests + 1);
  // Reading the previous application after the wait would have given 5000. The expected pid is
  // Xcode's, which was read before the wait began.
  EXPECT_EQ(workspace->activationRequests().back(), xcode.pid());
  EXPECT_TRUE(recordedScripts().empty());
}

TEST_F(AppActivatorTest, TheLatestXcodeIsTheOneRememberedBeforeTheDelay) {
  // A second pid in the same accessibility tree lets two Xcodes run side by side.
  testing::XcodeFixture second(tree, 4343);
  xcode.run(*workspace, true);
  second.run(*workspace, false);
  startInspector();
  // The first Xcode is the latest one when the clock step below lets the call read it. Activating
  // the second during the 200 ms changes the inspector's answer but not the target already chosen.
  activatePreviousActiveXcode(0.2);
  clock->runDue();
  activate(second.pid());
  ASSERT_EQ(inspector->latestActiveXcode().get()->processIdentifier(), second.pid());
  clock->advance(200ms);
  EXPECT_EQ(workspace->activationRequests().back(), xcode.pid());
}

TEST_F(AppActivatorTest, NoXcodeEverActiveDoesNothing) {
  addOther(5000);
  startInspector();
  activatePreviousActiveXcode(0.2);
  activatePreviousActiveApp(0.2);
  // One second is well past both delays of 0.2, so an empty list means that nothing was remembered
  // and not that the calls are still waiting.
  clock->advance(1s);
  EXPECT_TRUE(workspace->activationRequests().empty());
}

// The exceptions come from the calls themselves, before any clock step. NaN needs a check of its
// own kind, since a comparison such as `delay < 0` is false for it.
TEST_F(AppActivatorTest, DelaysMustBeFiniteAndNotNegative) {
  EXPECT_THROW(activateThisApp(-0.1), std::invalid_argument);
  EXPECT_THROW(activatePreviousActiveApp(std::nan("")), std::invalid_argument);
  EXPECT_THROW(activatePreviousActiveXcode(INFINITY), std::invalid_argument);
}

TEST_F(AppActivatorTest, TheDependencyValuesActAsLiveInATestContext) {
  workspace->addApplication({.processIdentifier = getpid()});
  installAppActivator();
  DependencyValues values;
  values.setContext(DependencyContext::test);
  // The first pair of parentheses fetches the function and the second calls it. No delay is
  // passed, and the steps of 299 and 1 ms show that it uses 0.3 seconds.
  values.get<ActivateThisAppDependencyKey>()();
  clock->advance(299ms);
  EXPECT_TRUE(workspace->activationRequests().empty());
  clock->advance(1ms);
  EXPECT_EQ(workspace->activationRequests(), std::vector<std::int32_t>{getpid()});
}

}  // namespace
}  // namespace tarvix
