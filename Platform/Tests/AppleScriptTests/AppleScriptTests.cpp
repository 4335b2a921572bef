// The runners: osascript (here a stand-in program at the layer's path) and the recorder.
#include "AppleScript/AppleScript.h"
#include "AppleScriptTesting/RecordingAppleScriptRunner.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/PlatformTools.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;

// Runs the osascript runner against a shell script in a temporary folder, so each test decides
// what the program prints and how it exits. writeOsascript makes the script, setOsascriptPath
// points the runner at it, and recordedArguments reads back what it was given. The path outlives a
// single test, so TearDown clears it before removing the folder.
class AppleScriptTest : public ::testing::Test {
 protected:
  void TearDown() override {
    setOsascriptPath(std::nullopt);
    fs::remove_all(folder);
  }

  /// A stand-in osascript that writes its arguments, one per line, to `arguments` and runs `tail`.
  fs::path writeOsascript(const std::string& tail) {
    const auto path = folder / "osascript";
    // The shell's printf repeats its format for every argument, which gives one line each. The
    // stream is a temporary that closes at the end of this statement; a script still open for
    // writing could not be executed.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (folder / "arguments").string() << "'\n"
                        << tail;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string recordedArguments() const {
    std::ifstream stream(folder / "arguments");
    return {std::istreambuf_iterator<char>(stream), {}};
  }

  fs::path folder = testing::makeTemporaryDirectory("tarvix-applescript");
};

TEST_F(AppleScriptTest, TheOsascriptPathIsASetting) {
  EXPECT_EQ(osascriptPath(), platformToolsDirectory() / "osascript");
  setOsascriptPath(folder / "osascript");
  EXPECT_EQ(osascriptPath(), folder / "osascript");
  setOsascriptPath(std::nullopt);
  EXPECT_EQ(osascriptPath(), platformToolsDirectory() / "osascript");
}

TEST_F(AppleScriptTest, OsascriptGetsTheScriptAsOneArgument) {
  setOsascriptPath(writeOsascript("echo done\n"));
  const std::string script = "tell application \"Xcode\" to quit";
  EXPECT_EQ(OsascriptRunner().run(script), "done\n");
  // Exactly two lines: had the script been split at its spaces or quotes, there would be more.
  EXPECT_EQ(recordedArguments(), "-e\n" + script + "\n");
}

TEST_F(AppleScriptTest, FailuresBecomeErrors) {
  setOsascriptPath(writeOsascript("echo 'execution error: not allowed' >&2\nexit 1\n"));
  try {
    OsascriptRunner().run("tell application \"Xcode\" to quit");
    FAIL() << "no error";
  } catch (const AppleScriptError& error) {
    EXPECT_EQ(std::string(error.what()), "osascript failed (1): execution error: not allowed\n");
  }
  // A program that cannot be started must give the same error type as one that exits with a
  // failure.
  setOsascriptPath(folder / "missing");
  EXPECT_THROW(OsascriptRunner().run("return 1"), AppleScriptError);
}

TEST_F(AppleScriptTest, TheRecorderRecordsAndAnswers) {
  auto recorder =
      std::make_shared<RecordingAppleScriptRunner>([](const std::string& source) { return "ran " + source; });
  ScopedAppleScriptRunner scoped(recorder);
  EXPECT_EQ(installedAppleScriptRunner()->run("a"), "ran a");
  EXPECT_EQ(installedAppleScriptRunner()->run("b"), "ran b");
  EXPECT_EQ(recorder->scripts(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(AppleScriptTest, TheDefaultRunnerIsOsascript) {
  // The cast gives null for a runner of another type, so a recorder left installed would fail here
  // too.
  EXPECT_NE(dynamic_cast<OsascriptRunner*>(installedAppleScriptRunner().get()), nullptr);
}

}  // namespace
}  // namespace tarvix
