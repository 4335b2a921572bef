// Suggestions while typing end to end, every part real (SuggestionLoopWorld): the stand-in Xcode
// offscreen on the sample project, the service started by activation following its editor over the
// Accessibility bus, the stand-in agent. Typing at the end of a line shows the ghost text in the
// service's panel once the pause has passed (the service's verbose log tells when the panel got it;
// a screenshot of the editor is written), Tab accepts it through the extension's Accept command, Esc
// dismisses it, and an edit in the middle of a line asks the agent for nothing.
#include "CommonTesting/Eventually.h"
#include "Preferences/UserDefaultsStore.h"
#include "SuggestionLoopWorld/SuggestionLoopWorld.h"
#include "XPCClient/AsyncXPCService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedXcode;
using testing::SuggestionLoopWorld;

constexpr char kShown[] = "Suggestion shown in the panel for main.swift";
constexpr char kCleared[] = "Suggestion cleared from the panel";
constexpr char kInsertedLine[] = "let greeter = Greeter(name: \"Tarvix\")\n";

class RealtimeSuggestionTest : public ::testing::Test {
 protected:
  RealtimeSuggestionTest() {
    sharedUserDefaults()->set("TarvixVerboseLog", PropertyList(true));
    // Started as the extension starts it, by its first call.
    AsyncXPCService service{std::make_shared<XPCService>()};
    runOnMainUntilDone(service.getXPCServiceVersion(), 30s);
    xcode.answerTo("open " + world.mainFile().string() + "\ncaret 3 25\n");
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "The service's log:\n" << serviceLog();
  }

  /// Every line the service's Logger wrote, in the folders named by bundle identifiers.
  std::string serviceLog() const {
    std::string text;
    std::error_code error;
    for (fs::recursive_directory_iterator entry(world.home() / ".tarvixforxcode", error), end;
         !error && entry != end; entry.increment(error)) {
      if (!entry->is_regular_file() || !entry->path().parent_path().filename().string().starts_with("com."))
        continue;
      std::ifstream stream(entry->path());
      text.append(std::istreambuf_iterator<char>(stream), {});
    }
    return text;
  }
  std::size_t logged(const std::string& line) const {
    const auto text = serviceLog();
    std::size_t count = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
    return count;
  }
  /// Types `text` until the panel has shown one more suggestion than before: the first typing may
  /// come before the service follows the editor.
  bool typeUntilShown(const std::string& text) {
    const auto before = logged(kShown);
    return testing::eventually(
        [&] {
          xcode.answerTo("type " + text + "\nsleep 500\n");
          return testing::eventually([&] { return logged(kShown) > before; }, 5s);
        },
        60s);
  }
  std::size_t completionRequests() { return world.environment().agentMessages("getCompletions").size(); }

  SuggestionLoopWorld world;
  ScriptedXcode xcode;
};

TEST_F(RealtimeSuggestionTest, TypingShowsTheSuggestionTabAcceptsItEscDismissesIt) {
  ASSERT_TRUE(typeUntilShown("\\nlet gre"));
  const auto shot = fs::current_path() / "RealtimeSuggestion.png";
  fs::remove(shot);
  xcode.answerTo("screenshot " + shot.string() + "\n");
  EXPECT_TRUE(fs::exists(shot)) << shot;

  // Tab is swallowed and the accept presses the extension's menu command; its edit lands a moment
  // later, the caret after it.
  EXPECT_EQ(xcode.answerTo("key Tab\n"), "key Tab: swallowed\n");
  std::string buffer;
  EXPECT_TRUE(testing::eventually(
      [&] {
        buffer = xcode.answerTo("sleep 100\ndump\n");
        return buffer.find(std::string(kInsertedLine) + "<<< buffer\n") != std::string::npos;
      },
      30s))
      << buffer;
  // The typing may have been repeated until the service followed the editor: the last line is it.
  const auto text = buffer.substr(0, buffer.find("<<< buffer"));
  const auto lastLine = std::count(text.begin(), text.end(), '\n') - 2;  // less the ">>> buffer" line
  EXPECT_NE(buffer.find("selection " + std::to_string(lastLine) + ":37-" + std::to_string(lastLine) + ":37"),
            std::string::npos)
      << buffer;

  // A new line typed shows the next suggestion; Esc takes it away, and a Tab after it reaches Xcode.
  ASSERT_TRUE(typeUntilShown("\\nlet gre"));
  EXPECT_EQ(xcode.answerTo("key Escape\n"), "key Escape: swallowed\n");
  EXPECT_TRUE(testing::eventually([&] { return logged(kCleared) >= 2; }, 10s)) << "accepted, then dismissed";
  EXPECT_EQ(xcode.answerTo("key Tab\n"), "key Tab: passed\n");
}

TEST_F(RealtimeSuggestionTest, AnEditInTheMiddleOfALineAsksForNothing) {
  // Once the service follows the editor (a suggestion shown), the caret moves into a line's middle.
  ASSERT_TRUE(typeUntilShown("\\nlet gre"));
  const auto requests = completionRequests();
  const auto changes = world.environment().agentMessages("textDocument/didChange").size();
  xcode.answerTo("caret 2 8\ntype x\nsleep 1500\n");
  EXPECT_TRUE(testing::eventually(
      [&] { return world.environment().agentMessages("textDocument/didChange").size() > changes; }, 10s))
      << "the edit reached the agent";
  EXPECT_EQ(completionRequests(), requests);
}

}  // namespace
}  // namespace tarvix
