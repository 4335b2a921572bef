// The osascript program as the AppleScript layer runs it, against the stand-in Xcode on a private
// bus with the built extension and a stand-in service: the menu click presses the extension's
// command in Xcode's published tree, the quit ends Xcode, and a script it does not understand fails
// with osascript's error line and status.
#include "AppleScript/AppleScript.h"
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/Eventually.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "XcodeInspector/AppInstanceInspector.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets its own home, bus and Xcode process, already showing a Swift file from a copy of
// the sample project, so presses and quits in one test do not reach the next.
class OsascriptProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before runOnMainUntilDone below, which drives the main executor from this
    // thread.
    MainExecutor::shared()->bindToCurrentThread();
    setOsascriptPath(fs::path(OSASCRIPT));
    fs::copy(SAMPLE_PROJECT, project, fs::copy_options::recursive);
    bus.installService("com.orvan.tarvix.xpcservice", EXTENSION_STUB_SERVICE);
    xcode = Process::launch({.executable = XCODE_PEER,
                             .arguments = {"--script", "-"},
                             .standardInput = StandardInput::pipe,
                             .standardError = StandardError::inherit});
    output = xcode->takeStandardOutput();
    // The echo follows the open on the same input, so its text in the output is the sign that
    // Xcode has got past the open command.
    ASSERT_TRUE(
        xcode->writeInput("open " + (project / "Sample" / "Greeter.swift").string() + "\necho opened\n"));
    // The inner limit of 30 s is shorter than the outer 40 s, so the read gives up before the wait
    // around it does.
    runOnMainUntilDone(withTimeout(30s, readUntil(&output, &received, "opened\n")), 40s);
    // readUntil also returns when the output ends early, so the marker itself is checked.
    ASSERT_NE(received.find("opened\n"), std::string::npos);
  }
  void TearDown() override {
    setOsascriptPath(std::nullopt);
    if (xcode && xcode->isRunning()) {
      // Closing the input is the gentle way to end Xcode; it is killed only if it still runs after
      // 10 s.
      xcode->closeInput();
      if (!testing::eventually([&] { return !xcode->isRunning(); }, 10s)) xcode->kill();
    }
  }

  // Searches all the text received so far, so a marker split over two chunks is still found. The
  // stream and text are pointers and must outlive the task; the marker is copied into it.
  static Task<void> readUntil(ChannelReceiver<std::string>* stream, std::string* text, std::string marker) {
    while (text->find(marker) == std::string::npos) {
      auto chunk = co_await stream->next();
      if (!chunk) co_return;
      *text += *chunk;
    }
  }
  // Reads the log afresh at each call, and gives an empty string while the file does not exist, so
  // it can be polled.
  std::string requests() const {
    std::ifstream log(home.path() / "xpc-requests.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
  }

  // Declared before project, whose initializer uses its path.
  testing::TemporaryHome home;
  testing::PrivateBus bus;
  fs::path project = home.path() / "SampleProject";
  std::shared_ptr<Process> xcode;
  ChannelReceiver<std::string> output;
  std::string received;
  OsascriptRunner osascript;
};

TEST_F(OsascriptProgramTest, AMenuClickPressesTheAcceptCommandInXcodesPublishedTree) {
  const auto script =
      AppInstanceInspector::appleScriptMenuScript(xcode->pid(), {"Editor", "Tarvix", "下一条"});
  EXPECT_EQ(osascript.run(script), "");
  // The request is written by another process and may come after the script has returned, so the
  // log is polled.
  EXPECT_TRUE(testing::eventually([&] {
    return requests().find("getNextSuggestedCode") != std::string::npos;
  })) << requests();

  // Only the last title is wrong, so the walk gets as far as the Tarvix menu and the message has
  // to name each level above it.
  const auto missing =
      AppInstanceInspector::appleScriptMenuScript(xcode->pid(), {"Editor", "Tarvix", "没有"});
  try {
    osascript.run(missing);
    ADD_FAILURE() << "a missing item was clicked";
  } catch (const AppleScriptError& error) {
    EXPECT_EQ(
        std::string(error.what()),
        "osascript failed (1): 0:" + std::to_string(missing.size()) +
            ": execution error: System Events got an error: Can’t get menu item \"没有\" of menu 1 of menu "
            "item \"Tarvix\" of menu 1 of menu bar item \"Editor\" of menu bar 1 of process \"Xcode\". "
            "(-1728)\n");
  }
}

TEST_F(OsascriptProgramTest, QuitEndsXcode) {
  EXPECT_EQ(osascript.run("tell application \"Xcode\" to quit"), "");
  // The script only asks Xcode to quit; the process may take a while to end.
  EXPECT_TRUE(testing::eventually([&] { return !xcode->isRunning(); }, 20s));
}

TEST_F(OsascriptProgramTest, AScriptItDoesNotKnowFailsAsOsascriptDoes) {
  // A single line is matched against the quit form and fails at its first word, do. The file it
  // would create lies in the test's home, so its absence below shows that the shell command did
  // not run.
  const std::string script = "do shell script \"touch " + (home.path() / "ran").string() + "\"";
  try {
    osascript.run(script);
    ADD_FAILURE() << "an unknown script ran";
  } catch (const AppleScriptError& error) {
    EXPECT_EQ(std::string(error.what()),
              "osascript failed (1): 0:" + std::to_string(script.size()) +
                  ": syntax error: Expected end of line, etc. but found “do”. (-2741)\n");
  }
  EXPECT_FALSE(fs::exists(home.path() / "ran"));
  EXPECT_TRUE(xcode->isRunning());
}

}  // namespace
}  // namespace tarvix
