// The program driven through its script offscreen, with the built extension and the stand-in service
// on a private bus: typing, running commands by their menu titles, the Accept edit applied, a
// press through Accessibility, a screenshot, its announcement as "com.apple.dt.Xcode", and lines
// that cannot be carried out.
#include "AppKit/NSWorkspace.h"
#include "BusTesting/PrivateBus.h"
#include "CommonTesting/Eventually.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "ScriptedXcode.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::ScriptedXcode;

class ScriptedXcodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    fs::copy(SAMPLE_PROJECT, project, fs::copy_options::recursive);
    bus.installService("com.orvan.tarvix.xpcservice", EXTENSION_STUB_SERVICE);
  }

  testing::TemporaryHome home;
  testing::PrivateBus bus;
  fs::path project = home.path() / "SampleProject";
};

TEST_F(ScriptedXcodeTest, TypesRunsTheExtensionsCommandsAndAppliesAccept) {
  ScriptedXcode xcode;
  const auto file = project / "Sample" / "Greeter.swift";
  EXPECT_EQ(xcode.answerTo("open " + file.string() + "\ncaret 7 28\ntype \\n        \ndump\n"),
            ">>> buffer\n"
            "struct Greeter {\n    let name: String\n\n    func greeting() -> String {\n"
            "        return \"Hello, \\(name)!\"\n    }\n\n    func shout() -> String {\n        \n"
            "        return greeting().uppercased()\n    }\n}\n"
            "<<< buffer\n"
            "selection 8:8-8:8\n");

  // Get completes at once and changes nothing; Accept inserts the stand-in's line below the caret's.
  const auto answer = xcode.answerTo("run 获取推荐\nrun 采纳推荐\ndump\nscreenshot " +
                                     (home.path() / "accepted.png").string() + "\n");
  EXPECT_NE(answer.find("run 获取推荐: completed\nrun 采纳推荐: completed\n"), std::string::npos) << answer;
  EXPECT_NE(
      answer.find("    func shout() -> String {\n        \n    return 1\n"
                  "        return greeting().uppercased()\n    }\n}\n<<< buffer\nselection 9:12-9:12\n"),
      std::string::npos)
      << answer;
  EXPECT_GT(fs::file_size(home.path() / "accepted.png"), 0u);

  const auto requests = [&] {
    std::ifstream log(home.path() / "xpc-requests.log");
    return std::string(std::istreambuf_iterator<char>(log), {});
  };
  // Get does not wait for its answer, so its request may reach the service after Accept's.
  EXPECT_TRUE(testing::eventually([&] {
    const auto logged = requests();
    return logged.find("getSuggestedCode struct Greeter {\n") != std::string::npos &&
           logged.find("getSuggestionAcceptedCode struct Greeter {\n") != std::string::npos;
  })) << requests();

  // A press through Accessibility answers at once; the command runs afterwards.
  xcode.answerTo("press 下一条\n");
  EXPECT_TRUE(
      testing::eventually([&] { return requests().find("getNextSuggestedCode") != std::string::npos; }));

  xcode.send("save\nquit\n");
  const auto termination = xcode.terminationWithin(10s);
  ASSERT_TRUE(termination);
  EXPECT_TRUE(termination->succeeded());
  std::ifstream saved(file);
  EXPECT_NE(std::string(std::istreambuf_iterator<char>(saved), {}).find("    return 1\n"), std::string::npos);
}

TEST_F(ScriptedXcodeTest, ItIsAnnouncedAsXcode) {
  ScriptedXcode xcode;
  xcode.answerTo("open " + (project / "Sample" / "main.swift").string() + "\n");
  auto workspace = runOnMainUntilDone(BusWorkspace::open(bus.connect()));
  std::shared_ptr<RunningApplication> found;
  for (const auto& application : workspace->runningApplications()) {
    if (application->processIdentifier() == xcode.pid()) found = application;
  }
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bundleIdentifier(), "com.apple.dt.Xcode");
  EXPECT_EQ(found->localizedName(), "Xcode");
  EXPECT_TRUE(found->isActive());
}

TEST_F(ScriptedXcodeTest, LinesThatCannotBeCarriedOutAnswerAnErrorAndTheScriptGoesOn) {
  ScriptedXcode xcode;
  const auto answer = xcode.answerTo("open " + (project / "Missing.swift").string() + "\nopen " +
                                     (project / "Sample" / "main.swift").string() +
                                     "\ncaret 99 0\ndance\nrun 跳舞\nrun 采纳推荐\ndump\n");
  EXPECT_NE(answer.find("error: Cannot open"), std::string::npos) << answer;
  EXPECT_NE(answer.find("error: The selection end (99, 0) lies outside the buffer's 4 lines."),
            std::string::npos);
  EXPECT_NE(answer.find("error: unknown command \"dance\""), std::string::npos);
  EXPECT_NE(answer.find("error: The extension has no command titled \"跳舞\"."), std::string::npos);
  // The stand-in inserts below the caret's line (the first).
  EXPECT_NE(answer.find("import Foundation\n    return 1\n"), std::string::npos) << answer;
  xcode.send("quit\n");
  const auto termination = xcode.terminationWithin(10s);
  ASSERT_TRUE(termination);
  EXPECT_EQ(termination->status, 1);
}

}  // namespace
}  // namespace tarvix
