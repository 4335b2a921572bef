// The suggestion loop end to end, every part real (SuggestionLoopWorld): the service started by
// activation, the extension, and the stand-in Xcode offscreen on the sample project, driven by its
// script; and the service going on when that Xcode stops answering or dies.
#include "AppKit/NSWorkspace.h"
#include "CommonTesting/Eventually.h"
#include "SuggestionLoopWorld/SuggestionLoopWorld.h"
#include "XPCClient/AsyncXPCService.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <iostream>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedXcode;
using testing::SuggestionLoopWorld;

class SuggestionLoopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (HasFailure()) std::cerr << "The bus's log:\n" << contents(world.bus().logPath());
  }
  static std::string contents(const std::filesystem::path& file) {
    std::ifstream stream(file);
    return {std::istreambuf_iterator<char>(stream), {}};
  }

  SuggestionLoopWorld world;
  std::filesystem::path mainFile = world.mainFile();
};

// The stand-in agent proposes the rest of the most similar line it knows: here the greeter's line.
constexpr char kTyped[] = "let gre";
constexpr char kInserted[] = "let greeter = Greeter(name: \"Tarvix\")\n";

std::optional<pid_t> runningXcode(const std::shared_ptr<bus::Connection>& connection) {
  auto workspace = runOnMainUntilDone(BusWorkspace::open(connection));
  for (const auto& application : workspace->runningApplications()) {
    if (application->bundleIdentifier() == "com.apple.dt.Xcode") return application->processIdentifier();
  }
  return std::nullopt;
}

TEST_F(SuggestionLoopTest, GetThenAcceptInsertsTheSuggestionAndAServiceThatNeverAnswersTimesOut) {
  ScriptedXcode xcode;
  const auto typed =
      xcode.answerTo("open " + mainFile.string() + "\ncaret 3 25\ntype \\n" + kTyped + "\ndump\n");
  ASSERT_NE(typed.find("print(greeter.greeting())\nlet gre\n<<< buffer\nselection 4:7-4:7\n"),
            std::string::npos)
      << typed;

  // Get completes at once and the suggestion arrives a little later; until the service has followed
  // Xcode to its document, Get finds none. So both are tried until the suggestion lands; a Get for a
  // buffer that already has its suggestion asks for nothing.
  const std::string after = std::string("print(greeter.greeting())\n") + kInserted + "<<< buffer\n";
  std::string accepted;
  const bool inserted = testing::eventually(
      [&] {
        accepted = xcode.answerTo("run 获取推荐\nsleep 300\nrun 采纳推荐\ndump\n");
        return accepted.find(after) != std::string::npos;
      },
      60s);
  ASSERT_TRUE(inserted) << accepted;
  EXPECT_NE(accepted.find("run 获取推荐: completed\nrun 采纳推荐: completed\n"), std::string::npos)
      << accepted;
  // One selection, empty, after the inserted text.
  EXPECT_EQ(accepted.substr(accepted.find(after) + after.size()), "selection 4:37-4:37\n");
  EXPECT_EQ(world.services().size(), 1u) << "started by activation";

  // A service that never answers: the extension gives up at its bound and the buffer stays.
  const auto before = xcode.answerTo("type \\nlet gre\ndump\n");
  const auto services = world.services();
  ASSERT_EQ(services.size(), 1u);
  ASSERT_EQ(::kill(services.front(), SIGSTOP), 0);
  const auto started = std::chrono::steady_clock::now();
  const auto timedOut = xcode.answerTo("run 采纳推荐\ndump\n", 40s);
  const auto waited = std::chrono::steady_clock::now() - started;
  ::kill(services.front(), SIGCONT);
  EXPECT_NE(timedOut.find("run 采纳推荐: error: Task timed out before completion\n"), std::string::npos)
      << timedOut;
  EXPECT_GE(waited, 7s);
  EXPECT_LT(waited, 20s);
  EXPECT_EQ(timedOut.substr(timedOut.find(">>> buffer")), before.substr(before.find(">>> buffer")))
      << "the buffer is unchanged";
}

// The sample's main.swift with "let gre" typed on a line of its own, the caret after it.
EditorContent typedLineEditor() {
  const std::vector<std::string> lines{"import Foundation\n", "\n",
                                       "let greeter = Greeter(name: \"Tarvix\")\n",
                                       "print(greeter.greeting())\n", "let gre\n"};
  EditorContent editor{.lines = lines,
                       .uti = "public.swift-source",
                       .cursorPosition = {4, 7},
                       .selections = {{{4, 7}, {4, 7}}},
                       .tabSize = 4,
                       .indentSize = 4};
  for (const auto& line : lines) editor.content += line;
  return editor;
}

// Each editor command over XPC, as the extension sends it, with the stand-in Xcode showing the sample.
TEST_F(SuggestionLoopTest, EveryCommandOverXPC) {
  AsyncXPCService service{std::make_shared<XPCService>()};
  const auto editor = typedLineEditor();

  // No Xcode yet, so no document: every command answers nothing, and no error.
  EXPECT_FALSE(runOnMainUntilDone(service.getSuggestedCode(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.getSuggestionAcceptedCode(editor)));
  EXPECT_EQ(world.services().size(), 1u);

  ScriptedXcode xcode;
  xcode.answerTo("open " + mainFile.string() + "\ncaret 3 25\ntype \\nlet gre\n");
  EXPECT_FALSE(runOnMainUntilDone(service.getSuggestedCode(editor)));
  std::optional<UpdatedContent> accepted;
  ASSERT_TRUE(testing::eventually(
      [&] {
        accepted = runOnMainUntilDone(service.getSuggestionAcceptedCode(editor));
        return accepted.has_value();
      },
      60s));
  EXPECT_EQ(accepted->content,
            "import Foundation\n\nlet greeter = Greeter(name: \"Tarvix\")\n"
            "print(greeter.greeting())\nlet greeter = Greeter(name: \"Tarvix\")\n");
  EXPECT_EQ(accepted->newSelection, (CursorRange{{4, 37}, {4, 37}}));
  // Taken: a second accept answers nothing.
  EXPECT_FALSE(runOnMainUntilDone(service.getSuggestionAcceptedCode(editor)));

  // The rest answer no content and no error, with or without a suggestion.
  EXPECT_FALSE(runOnMainUntilDone(service.getNextSuggestedCode(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.getPreviousSuggestedCode(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.getSuggestionRejectedCode(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.getRealtimeSuggestedCode(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.promptToCode(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.chatWithSelection(editor)));
  EXPECT_FALSE(runOnMainUntilDone(service.customCommand("no such command", editor)));
}

// The real service goes on while the stand-in Xcode whose tree it reads stops answering and then
// dies: each request is answered, its Accessibility reads ending at their messaging timeout or as
// soon as the bus reports the publisher gone.
TEST_F(SuggestionLoopTest, AnXcodeThatStopsAnsweringOrDiesLeavesTheServiceAnswering) {
  AsyncXPCService service{std::make_shared<XPCService>()};
  const auto editor = typedLineEditor();

  ScriptedXcode xcode;
  xcode.answerTo("open " + mainFile.string() + "\ncaret 3 25\ntype \\nlet gre\n");
  // The service has followed Xcode to its document once the suggestion it asked for can be accepted.
  ASSERT_TRUE(testing::eventually(
      [&] {
        runOnMainUntilDone(service.getSuggestedCode(editor), 30s);
        return runOnMainUntilDone(service.getSuggestionAcceptedCode(editor), 30s).has_value();
      },
      60s));
  const auto connection = world.bus().connect();
  const auto xcodePid = runningXcode(connection);
  ASSERT_TRUE(xcodePid);
  const auto services = world.services();
  ASSERT_EQ(services.size(), 1u);

  // Stopped: reads of its tree end at their timeout, and every request is answered.
  ASSERT_EQ(::kill(*xcodePid, SIGSTOP), 0);
  EXPECT_NO_THROW(runOnMainUntilDone(service.getSuggestedCode(editor), 30s));
  EXPECT_NO_THROW(runOnMainUntilDone(service.getSuggestionAcceptedCode(editor), 30s));
  EXPECT_NO_THROW(runOnMainUntilDone(service.getXPCServiceVersion(), 30s));

  // Killed while stopped: its reads end at once, and the service goes on.
  ASSERT_EQ(::kill(*xcodePid, SIGKILL), 0);
  EXPECT_TRUE(testing::eventually([&] { return !runningXcode(connection); }, 20s));
  EXPECT_NO_THROW(runOnMainUntilDone(service.getSuggestedCode(editor), 30s));
  EXPECT_NO_THROW(runOnMainUntilDone(service.getXPCServiceVersion(), 30s));
  EXPECT_EQ(world.services(), services) << "the same service process";
}

}  // namespace
}  // namespace tarvix
