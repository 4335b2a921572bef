// The built extension Tarvix started from its bundle by the XcodeKit host, against the stand-in
// service: its menu, the version request after launch, Accept's edit, bad answers, and the 7-second
// limit in real time (the program runs on the real clock).
#include "ExtensionTestSupport.h"

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

class BuiltExtensionTest : public testing::ExtensionTestCase {
 protected:
  std::shared_ptr<SourceEditorExtensionHost> launch() {
    return runOnMainUntilDone(SourceEditorExtensionHost::launch(TARVIX_EXTENSION_BUNDLE));
  }
  XCSourceEditorCommandResult run(SourceEditorExtensionHost& host, const std::string& title,
                                  const XCSourceTextBuffer& buffer) {
    const auto identifier = host.identifierForName(title);
    // A missing title is recorded as a failure, but the run goes on with an empty identifier
    // because this helper has to return a result.
    EXPECT_TRUE(identifier) << title;
    return runOnMainUntilDone(host.perform(identifier.value_or(""), buffer));
  }
};

TEST_F(BuiltExtensionTest, ItsMenuHoldsTheSixCommandsAndItAsksForTheVersionOnce) {
  startService();
  auto host = launch();
  EXPECT_EQ(host->displayName(), "Tarvix");
  std::vector<std::string> titles;
  for (const auto& definition : host->commandDefinitions())
    titles.push_back(definition.at(XCSourceEditorCommandNameKey));
  EXPECT_EQ(titles,
            (std::vector<std::string>{"获取推荐", "采纳推荐", "不予采纳", "下一条", "上一条", "打开聊天"}));
  EXPECT_EQ(host->identifierForName("采纳推荐"), "Tarvix.AcceptSuggestionCommand");
  // The request leaves one second after launch, so the count is polled rather than read once.
  ASSERT_TRUE(eventually([&] { return requestCount("getXPCServiceVersion ") == 1; }));
  EXPECT_EQ(bus.activatedProcesses().size(), 1u);
}

TEST_F(BuiltExtensionTest, AcceptAppliesTheSuggestionAndTheOthersCompleteAtOnce) {
  startService();
  auto host = launch();
  const auto accepted = run(*host, "采纳推荐", buffer("edit"));
  EXPECT_EQ(accepted.error, std::nullopt);
  EXPECT_EQ(accepted.buffer.lines,
            (std::vector<std::string>{"edit\n", "func f() {\n", "    return 1\n", "}\n"}));
  EXPECT_EQ(accepted.buffer.selections, (std::vector<XCSourceTextRange>{{{2, 12}, {2, 12}}}));

  for (const char* title : {"获取推荐", "不予采纳", "下一条", "上一条", "打开聊天"}) {
    const auto result = run(*host, title, buffer("edit"));
    EXPECT_EQ(result.error, std::nullopt) << title;
    EXPECT_EQ(result.buffer, buffer("edit")) << title;
  }
  // One version request from the launch, one Accept and the five commands of the loop make 7.
  EXPECT_TRUE(eventually([&] { return requests().size() == 7; }));
  EXPECT_EQ(host->repeatedCompletions(), 0u);
}

TEST_F(BuiltExtensionTest, BadAnswersLeaveTheBufferAndBothProgramsGoOn) {
  startService();
  auto host = launch();
  for (const char* directive : {"garbage", "outside", "error"}) {
    const auto result = run(*host, "采纳推荐", buffer(directive));
    EXPECT_TRUE(result.error) << directive;
    EXPECT_EQ(result.buffer, buffer(directive));
  }
  EXPECT_TRUE(host->isRunning());
  // The same host still works after three failures: the buffer's 3 lines and the inserted one make
  // 4.
  EXPECT_EQ(run(*host, "采纳推荐", buffer("edit")).buffer.lines.size(), 4u);
  EXPECT_EQ(host->repeatedCompletions(), 0u);
}

TEST_F(BuiltExtensionTest, WithoutAServiceAcceptFailsAndTheRestCompleteQuietly) {
  auto host = launch();
  const auto accepted = run(*host, "采纳推荐", buffer("edit"));
  ASSERT_TRUE(accepted.error);
  EXPECT_EQ(accepted.error->code(), NSXPCConnectionInvalid);
  EXPECT_EQ(accepted.buffer, buffer("edit"));
  // This command reports completion before it looks for the service, so the missing service cannot
  // show up as an error.
  EXPECT_EQ(run(*host, "获取推荐", buffer("edit")).error, std::nullopt);
  EXPECT_TRUE(host->isRunning());
}

TEST_F(BuiltExtensionTest, AServiceThatNeverAnswersEndsAcceptAfterSevenSeconds) {
  startService();
  auto host = launch();
  const auto start = std::chrono::steady_clock::now();
  const auto result = run(*host, "采纳推荐", buffer("hang"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.error);
  EXPECT_EQ(result.error->localizedDescription(), "Task timed out before completion");
  EXPECT_EQ(result.buffer, buffer("hang"));
  // The bounds are loose because real time is measured: slightly under 7 seconds for timer
  // tolerance, and up to 12 for a slow machine.
  EXPECT_GE(elapsed, 6900ms);
  EXPECT_LT(elapsed, 12s);
  // The late answer, released now, lands nowhere.
  EXPECT_EQ(run(*host, "获取推荐", buffer("release")).error, std::nullopt);
  EXPECT_TRUE(eventually([&] { return requestCount("getSuggestedCode release") == 1; }));
  EXPECT_EQ(host->repeatedCompletions(), 0u);
}

}  // namespace
}  // namespace tarvix
