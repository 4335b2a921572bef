// The Extensions pane's URL, and restarting Xcode on the manual clock: a stand-in osascript records
// the quit script, a fake Xcode takes its time to quit, and Xcode is reopened only once it has.
#include "XcodeRestart/XcodeRestart.h"

#include "AppKitTesting/FakeWorkspace.h"
#include "AppleScript/AppleScript.h"
#include "AppleScriptTesting/RecordingAppleScriptRunner.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/Bundle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using std::string;
namespace fs = std::filesystem;

// Has to stay a single line: scriptsRun() splits its file at newlines, so a script of two lines
// would come back as two entries.
const string kQuitScript = "tell application \"Xcode\" to quit";

// Describes a running Xcode. The tests later pass the same pid to removeApplication() to make it
// quit, and std::nullopt stands for an Xcode whose location is unknown.
ApplicationDescription xcodeAt(std::int32_t pid, std::optional<string> bundleURL) {
  ApplicationDescription description;
  description.processIdentifier = pid;
  description.bundleIdentifier = "com.apple.dt.Xcode";
  description.bundleURL = std::move(bundleURL);
  return description;
}

// Swaps the process-wide workspace, clock and Xcode path for test doubles, so a restart plays out
// on the test's own thread and in its own time. A test adds applications, calls restartXcode(),
// then moves the clock or removes an application and looks at which URLs were opened.
class XcodeRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    NSWorkspace::setShared(workspace);
    // Only the path is set and no directory is made, so each test starts without an installed
    // Xcode; one that needs it creates the directory itself.
    setXcodeApplicationPath(folder / "Applications" / "Xcode.app");
  }
  void TearDown() override {
    // Work already due finishes first, so a sleeper still counted afterwards is a restart left
    // waiting, and the test fails here.
    clock->runDue();
    EXPECT_EQ(clock->sleeperCount(), 0U);
    // These overrides outlive the fixture object, so they are cleared for the next test, whether
    // or not this one set an osascript path.
    NSWorkspace::setShared(nullptr);
    setXcodeApplicationPath(std::nullopt);
    setOsascriptPath(std::nullopt);
    fs::remove_all(folder);
  }

  /// A stand-in osascript that appends each script it is given to a file.
  void installRecordingOsascript() {
    const auto path = folder / "osascript";
    // The script exits with 2 unless its first argument is -e, then appends the second as one
    // line. The temporary stream closes at the end of this statement, so the file is complete
    // before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n[ \"$1\" = -e ] || exit 2\nprintf '%s\\n' \"$2\" >> '"
                        << (folder / "scripts").string() << "'\n";
    ::chmod(path.c_str(), 0755);
    setOsascriptPath(path);
  }
  // Returns the scripts in the order they ran, or an empty list if none did, as the file then does
  // not exist.
  std::vector<string> scriptsRun() const {
    std::vector<string> scripts;
    std::ifstream stream(folder / "scripts");
    for (string line; std::getline(stream, line);) scripts.push_back(line);
    return scripts;
  }

  fs::path folder = testing::makeTemporaryDirectory("tarvix-restart");
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Declared after the clock because it is initialised from it; members are destroyed in reverse,
  // so the clock outlives this scope.
  ScopedClock scopedClock{clock};
  std::shared_ptr<FakeWorkspace> workspace = FakeWorkspace::make();
  std::shared_ptr<RecordingAppleScriptRunner> recorder = std::make_shared<RecordingAppleScriptRunner>();
};

TEST_F(XcodeRestartTest, TheExtensionsPaneURL) {
  EXPECT_EQ(extensionsPreferencesURL(std::nullopt),
            "x-apple.systempreferences:com.apple.ExtensionsPreferences");
  openXcodeExtensionsPreferences();
  openExtensionsPreferences(std::nullopt);
  openExtensionsPreferences("not a valid identifier");  // no URL: nothing opened
  // Three calls leave two URLs, in call order.
  EXPECT_EQ(workspace->openedURLs(),
            (std::vector<string>{
                "x-apple.systempreferences:com.apple.ExtensionsPreferences?extensionPointIdentifier="
                "com.apple.dt.Xcode.extension.source-editor",
                "x-apple.systempreferences:com.apple.ExtensionsPreferences"}));
}

TEST_F(XcodeRestartTest, ReopensXcodeOnlyOnceItHasQuit) {
  installRecordingOsascript();
  workspace->addApplication(xcodeAt(100, "file:///Applications/Xcode-15.app/"));
  restartXcode();
  EXPECT_EQ(scriptsRun(), std::vector<string>{kQuitScript});  // run before returning

  clock->advance(1s);  // Xcode is still saving its windows
  EXPECT_TRUE(workspace->openedURLs().empty());
  clock->advance(2s);
  EXPECT_TRUE(workspace->openedURLs().empty());

  workspace->removeApplication(100);  // it quits after three seconds
  // No time is added, so the reopening has to follow from the quit itself and not from a further
  // second passing.
  clock->runDue();
  EXPECT_EQ(workspace->openedURLs(), std::vector<string>{"file:///Applications/Xcode-15.app/"});
}

TEST_F(XcodeRestartTest, AnXcodeThatDoesNotQuitIsLeftAlone) {
  ScopedAppleScriptRunner runner(recorder);
  workspace->addApplication(xcodeAt(100, "file:///Applications/Xcode.app/"));
  restartXcode();
  // Checks both sides of the limit: one millisecond before it the restart still sleeps, and
  // exactly at it the sleeper is gone.
  clock->advance(kXcodeQuitTimeout - 1ms);
  EXPECT_EQ(clock->sleeperCount(), 1U);
  clock->advance(1ms);
  EXPECT_EQ(clock->sleeperCount(), 0U);
  workspace->removeApplication(100);  // too late: the restart gave up
  clock->runDue();
  EXPECT_TRUE(workspace->openedURLs().empty());
  EXPECT_EQ(recorder->scripts(), std::vector<string>{kQuitScript});
}

TEST_F(XcodeRestartTest, AFailingQuitScriptChangesNothingElse) {
  // Nothing creates this file, so the script cannot be launched, yet the restart still waits for
  // pid 100 and reopens it.
  setOsascriptPath(folder / "missing-osascript");
  workspace->addApplication(xcodeAt(100, "file:///Applications/Xcode.app/"));
  restartXcode();  // the error is discarded
  workspace->removeApplication(100);
  clock->runDue();
  EXPECT_EQ(workspace->openedURLs(), std::vector<string>{"file:///Applications/Xcode.app/"});
}

TEST_F(XcodeRestartTest, AnInstalledXcodeThatDoesNotRunIsOpenedAtOnce) {
  ScopedAppleScriptRunner runner(recorder);
  // An empty directory at the path is enough to count as installed.
  fs::create_directories(xcodeApplicationPath());
  restartXcode();
  clock->runDue();
  // The quit script is sent even though no Xcode is running.
  EXPECT_EQ(recorder->scripts(), std::vector<string>{kQuitScript});
  EXPECT_EQ(workspace->openedURLs(), std::vector<string>{fileURL(xcodeApplicationPath(), true)});
}

TEST_F(XcodeRestartTest, NoXcodeAnywhereDoesNothing) {
  ScopedAppleScriptRunner runner(recorder);
  restartXcode();
  // Gives a delayed opening time to show up before the lists are checked.
  clock->advance(2s);
  EXPECT_TRUE(recorder->scripts().empty());
  EXPECT_TRUE(workspace->openedURLs().empty());
}

TEST_F(XcodeRestartTest, TheFirstOfTwoXcodesGivesTheLocation) {
  ScopedAppleScriptRunner runner(recorder);
  // The order of adding matters: pid 100 comes first, so it supplies both the URL to reopen and
  // the process to wait for.
  workspace->addApplication(xcodeAt(100, "file:///Applications/Xcode.app/"));
  workspace->addApplication(xcodeAt(200, "file:///Applications/Xcode-beta.app/"));
  restartXcode();
  workspace->removeApplication(200);  // the other one quitting is not what the restart waits for
  clock->runDue();
  EXPECT_TRUE(workspace->openedURLs().empty());
  workspace->removeApplication(100);
  clock->runDue();
  EXPECT_EQ(workspace->openedURLs(), std::vector<string>{"file:///Applications/Xcode.app/"});
}

TEST_F(XcodeRestartTest, ARunningXcodeWithoutBundleURLFallsBackToTheInstalledOne) {
  ScopedAppleScriptRunner runner(recorder);
  fs::create_directories(xcodeApplicationPath());
  // This Xcode is running but gives no location, so the expected URL is built from the installed
  // path.
  workspace->addApplication(xcodeAt(100, std::nullopt));
  restartXcode();
  workspace->removeApplication(100);
  clock->runDue();
  EXPECT_EQ(workspace->openedURLs(), std::vector<string>{fileURL(xcodeApplicationPath(), true)});
}

}  // namespace
}  // namespace tarvix
