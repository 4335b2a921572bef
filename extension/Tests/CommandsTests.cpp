// The extension's commands in-process against the stand-in service: the menu, the buffer read as an
// EditorContent, the fire-and-forget commands, Accept's answers and failures, its 7-second limit and
// the single completion when the answer lands as the limit passes, and the version request at launch.
#include "ExtensionTestSupport.h"

#include "TarvixExtension/EditorBufferExchange.h"
#include "TarvixExtension/SourceEditorExtension.h"

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using namespace extension;
using testing::CompletionRecorder;
using testing::eventually;

class CommandsTest : public testing::ExtensionTestCase {
 protected:
  std::shared_ptr<XCSourceEditorCommandInvocation> invocation(const XCSourceTextBuffer& buffer,
                                                              const std::string& identifier = "") {
    return std::make_shared<XCSourceEditorCommandInvocation>(identifier, buffer);
  }

  std::shared_ptr<XPCService> holder = std::make_shared<XPCService>();
  // Reads `holder`, which therefore has to be declared first. The lambda keeps its own shared
  // pointer, so a job still running after the test can use the connection object.
  CommandEnvironment environment{[holder = holder] { return AsyncXPCService(holder); }, sharedPool()};
};

TEST_F(CommandsTest, TheMenuListsSixCommandsInOrderAndPromptToCodeIsNotAmongThem) {
  SourceEditorExtension extension(environment);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"Tarvix.GetSuggestionsCommand", "获取推荐"},   {"Tarvix.AcceptSuggestionCommand", "采纳推荐"},
      {"Tarvix.RejectSuggestionCommand", "不予采纳"}, {"Tarvix.NextSuggestionCommand", "下一条"},
      {"Tarvix.PreviousSuggestionCommand", "上一条"}, {"Tarvix.ChatWithSelectionCommand", "打开聊天"}};
  const auto definitions = extension.commandDefinitions();
  ASSERT_EQ(definitions.size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    // The class name and the identifier are the same string, so a key binding written for the
    // identifier also names the class that makeCommand looks up.
    EXPECT_EQ(definitions[index],
              (XCSourceEditorCommandDefinition{{XCSourceEditorCommandClassNameKey, expected[index].first},
                                               {XCSourceEditorCommandIdentifierKey, expected[index].first},
                                               {XCSourceEditorCommandNameKey, expected[index].second}}));
    // Every listed command must also be one that makeCommand can build; the menu and that function
    // keep separate lists.
    EXPECT_NE(makeCommand(expected[index].first, environment), nullptr);
  }
  // Left out of the menu, yet still available by its class name.
  auto prompt = makeCommand("Tarvix.PromptToCodeCommand", environment);
  ASSERT_NE(prompt, nullptr);
  // A cast sideways: the editor's command interface and CommandType are unrelated bases of the
  // same object, so only a dynamic cast gets from one to the other.
  EXPECT_EQ(dynamic_cast<CommandType&>(*prompt).name(), "自然语言生成代码");
  EXPECT_EQ(makeCommand("Tarvix.Unknown", environment), nullptr);
}

TEST_F(CommandsTest, TheEditorContentIsTheBufferAsItIsNow) {
  XCSourceTextBuffer buffer;
  buffer.contentUTI = "public.objective-c-source";
  buffer.tabWidth = 8;
  buffer.indentationWidth = 2;
  buffer.usesTabsForIndentation = true;
  // A Windows line ending and a character outside the basic plane show that the text is joined
  // without being normalised or cut.
  buffer.lines = {"int a;\r\n", "int 🎉;\n"};
  auto empty = invocation(buffer);
  auto content = editorContent(*empty);
  EXPECT_EQ(content.content, "int a;\r\nint 🎉;\n");
  EXPECT_EQ(content.lines, buffer.lines);
  EXPECT_EQ(content.uti, "public.objective-c-source");
  EXPECT_EQ(content.cursorPosition, CursorPosition::zero());
  EXPECT_TRUE(content.selections.empty());
  EXPECT_EQ(std::tie(content.tabSize, content.indentSize, content.usesTabsForIndentation),
            std::make_tuple(8, 2, true));

  // The second selection lies above the first, which tells list order from text order: the caret
  // has to be (0, 3), not (1, 6).
  buffer.selections = {{{1, 4}, {1, 6}}, {{0, 1}, {0, 3}}};
  auto two = invocation(buffer);
  content = editorContent(*two);
  EXPECT_EQ(content.cursorPosition, (CursorPosition{0, 3}));
  ASSERT_EQ(content.selections.size(), 2u);
  EXPECT_EQ(content.selections[0].start, (CursorPosition{1, 4}));
  EXPECT_EQ(content.selections[1].end, (CursorPosition{0, 3}));
  // Changes the invocation's own buffer after the first reading; the next reading has to show 2 +
  // 1 = 3 lines.
  two->buffer().lines.push_back("x");
  EXPECT_EQ(editorContent(*two).lines.size(), 3u);
}

TEST_F(CommandsTest, FireAndForgetCommandsCompleteAtOnceAndSendTheirRequest) {
  startService();
  const std::vector<std::pair<std::string, std::string>> commands{
      {"Tarvix.GetSuggestionsCommand", "getSuggestedCode"},
      {"Tarvix.RejectSuggestionCommand", "getSuggestionRejectedCode"},
      {"Tarvix.NextSuggestionCommand", "getNextSuggestedCode"},
      {"Tarvix.PreviousSuggestionCommand", "getPreviousSuggestedCode"},
      {"Tarvix.ChatWithSelectionCommand", "chatWithSelection"},
      {"Tarvix.PromptToCodeCommand", "promptToCode"}};
  for (const auto& [className, member] : commands) {
    // The stand-in answers with an edit; the command drops it.
    auto called = invocation(buffer("edit"));
    CompletionRecorder recorder;
    makeCommand(className, environment)->perform(called, recorder.handler());
    // Checked without waiting, because perform calls the handler before it spawns the job. A
    // handler called from the job would make this fail now and then.
    ASSERT_EQ(recorder.count(), 1u) << className;
    EXPECT_EQ(recorder.first(), std::nullopt);
    // The request comes from a job on the pool and may arrive after perform has returned, hence
    // the polling.
    EXPECT_TRUE(eventually([&] { return requestCount(member + " edit") == 1; })) << member;
    EXPECT_EQ(called->buffer(), buffer("edit"));
  }
  // Twice in quick succession: two requests.
  auto command = makeCommand("Tarvix.GetSuggestionsCommand", environment);
  // One recorder serves both calls, so a count of 2 means one completion for each.
  CompletionRecorder recorder;
  command->perform(invocation(buffer("again")), recorder.handler());
  command->perform(invocation(buffer("again")), recorder.handler());
  EXPECT_EQ(recorder.count(), 2u);
  EXPECT_TRUE(eventually([&] { return requestCount("getSuggestedCode again") == 2; }));
}

TEST_F(CommandsTest, FireAndForgetCommandsCompleteWithoutErrorWhenNoServiceAnswers) {
  for (const char* className :
       {"Tarvix.GetSuggestionsCommand", "Tarvix.RejectSuggestionCommand", "Tarvix.NextSuggestionCommand",
        "Tarvix.PreviousSuggestionCommand", "Tarvix.ChatWithSelectionCommand"}) {
    auto called = invocation(buffer("edit"));
    CompletionRecorder recorder;
    // No service was started. The job's failure comes after the handler was called and ends inside
    // the job, so nothing of it can reach the recorder.
    makeCommand(className, environment)->perform(called, recorder.handler());
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.first(), std::nullopt) << className;
    EXPECT_EQ(called->buffer(), buffer("edit"));
  }
}

TEST_F(CommandsTest, AcceptAppliesTheAnswerOrCompletesWithAClearErrorAndTheBufferAsItWas) {
  startService();
  auto applied = buffer("edit");
  // The service inserts before index 2, between the second and the third of the buffer's 3 lines.
  applied.lines.insert(applied.lines.begin() + 2, "    return 1\n");
  applied.selections = {{{2, 12}, {2, 12}}};
  auto kept = buffer("keep");
  // A line inserted at the top moves the text down by one while the selections keep their numbers,
  // so they now cover what stood one line higher.
  kept.lines.insert(kept.lines.begin(), "// top\n");
  // `error` has three meanings: nullopt expects success, a text expects exactly that message, and
  // an empty text expects some error whose wording is not compared.
  struct Case {
    std::string directive;
    std::optional<std::string> error;
    XCSourceTextBuffer result;
  };
  const std::vector<Case> cases{
      {"edit", std::nullopt, applied},
      // Without a new selection the selections stay where they were.
      {"keep", std::nullopt, kept},
      {"none", std::nullopt, buffer("none")},
      {"cancel", std::nullopt, buffer("cancel")},
      {"error", "建议失败", buffer("error")},
      {"garbage", "", buffer("garbage")},
      {"outside", "Tarvix did not apply the suggestion: it deletes the lines 50...60 of a buffer of 3 lines.",
       buffer("outside")},
  };
  for (const auto& [directive, error, result] : cases) {
    auto called = invocation(buffer(directive));
    CompletionRecorder recorder;
    makeCommand("Tarvix.AcceptSuggestionCommand", environment)->perform(called, recorder.handler());
    ASSERT_TRUE(recorder.waitForCall()) << directive;
    const auto reported = recorder.first();
    EXPECT_EQ(reported.has_value(), error.has_value()) << directive;
    if (reported && error && !error->empty()) {
      EXPECT_EQ(reported->localizedDescription(), *error);
    }
    if (reported) {
      // Errors raised in the extension, such as the rejected edit, must carry the same domain as
      // those the service reports.
      EXPECT_EQ(reported->domain(), "com.orvan.tarvix") << directive;
    }
    EXPECT_EQ(called->buffer(), result) << directive;
    EXPECT_EQ(requestCount("getSuggestionAcceptedCode " + directive), 1u);
    EXPECT_EQ(recorder.count(), 1u) << directive;
  }
}

TEST_F(CommandsTest, AcceptWithoutAServiceFailsWithTheConnectionsError) {
  auto called = invocation(buffer("edit"));
  CompletionRecorder recorder;
  makeCommand("Tarvix.AcceptSuggestionCommand", environment)->perform(called, recorder.handler());
  ASSERT_TRUE(recorder.waitForCall());
  ASSERT_TRUE(recorder.first());
  // A connection error is already an NSError and passes through unchanged, so it keeps the Cocoa
  // domain instead of taking the extension's own.
  EXPECT_EQ(recorder.first()->domain(), NSCocoaErrorDomain);
  EXPECT_EQ(recorder.first()->code(), NSXPCConnectionInvalid);
  EXPECT_EQ(called->buffer(), buffer("edit"));
}

TEST_F(CommandsTest, TextThatIsNotUTF8IsNeverSent) {
  startService();
  auto latin1 = buffer("edit");
  // The byte E9 opens a three-byte sequence in UTF-8, but "(" cannot continue one, so this line is
  // invalid.
  latin1.lines[1] = "func caf\xe9() {\n";
  auto called = invocation(latin1);
  CompletionRecorder recorder;
  makeCommand("Tarvix.AcceptSuggestionCommand", environment)->perform(called, recorder.handler());
  ASSERT_TRUE(recorder.waitForCall());
  ASSERT_TRUE(recorder.first());
  // The check throws inside Accept's operation, so its message takes the same way to the editor as
  // a service failure.
  EXPECT_EQ(recorder.first()->localizedDescription(), UnencodableBufferError().what());
  EXPECT_EQ(called->buffer(), latin1);

  CompletionRecorder quiet;
  makeCommand("Tarvix.GetSuggestionsCommand", environment)->perform(invocation(latin1), quiet.handler());
  // Read at once: the completion was given before the text was examined, so the fire-and-forget
  // command reports no error even for this buffer.
  EXPECT_EQ(quiet.first(), std::nullopt);
  // A request after them arrives first: neither of them was sent.
  runOnMainUntilDone(AsyncXPCService(holder).getXPCServiceVersion());
  EXPECT_EQ(requests(), std::vector<std::string>{"getXPCServiceVersion "});
}

TEST_F(CommandsTest, AcceptEndsWithTheTimeLimitsErrorAfterSevenSecondsOnTheClock) {
  startService();
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);
  auto called = invocation(buffer("hang"));
  CompletionRecorder recorder;
  makeCommand("Tarvix.AcceptSuggestionCommand", environment)->perform(called, recorder.handler());
  // The limit counts from the moment the timer falls asleep. Advancing the clock before that would
  // leave the timer due later than the 7 seconds tested here.
  ASSERT_TRUE(clock->waitForSleepers(1));
  ASSERT_TRUE(eventually([&] { return requestCount("getSuggestionAcceptedCode hang") == 1; }));
  // One millisecond short of the limit nothing may have happened; the next step reaches exactly
  // 7000 ms and has to end the command.
  clock->advance(6999ms);
  EXPECT_EQ(recorder.count(), 0u);
  clock->advance(1ms);
  ASSERT_TRUE(recorder.waitForCall());
  ASSERT_TRUE(recorder.first());
  EXPECT_EQ(recorder.first()->localizedDescription(), "Task timed out before completion");
  EXPECT_EQ(called->buffer(), buffer("hang"));
  EXPECT_EQ(recorder.count(), 1u);
}

TEST_F(CommandsTest, AnAnswerThatLandsAsTheLimitPassesCompletesTheInvocationOnce) {
  startService();
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);
  auto applied = buffer("hang");
  applied.lines.insert(applied.lines.begin() + 2, "    return 1\n");
  applied.selections = {{{2, 12}, {2, 12}}};
  // The winner depends on how the threads are scheduled, so the race is repeated and both outcomes
  // are accepted below.
  for (int round = 1; round <= 10; ++round) {
    auto called = invocation(buffer("hang"));
    CompletionRecorder recorder;
    makeCommand("Tarvix.AcceptSuggestionCommand", environment)->perform(called, recorder.handler());
    ASSERT_TRUE(clock->waitForSleepers(1));
    // The count adds up over the rounds, so it equals the round's number once this round's request
    // has arrived. The releasing request goes to another member and is not counted.
    ASSERT_TRUE(eventually(
        [&] { return requestCount("getSuggestionAcceptedCode hang") == static_cast<std::size_t>(round); }));
    // The held answer is released while the clock reaches the limit.
    auto release =
        spawn(sharedPool(),
              AsyncXPCService(holder).getSuggestedCode(editorContent(*invocation(buffer("release")))));
    // Runs against the release spawned above: either the answer claims the completion first or the
    // timer ends the operation.
    clock->advance(7s);
    ASSERT_TRUE(recorder.waitForCall());
    release.wait();
    // Together with the drain below, this lets the loser finish before the completions are
    // counted; a second completion arriving late would otherwise be missed.
    ASSERT_TRUE(eventually([&] { return clock->sleeperCount() == 0; }));
    drainExecutors();
    EXPECT_EQ(recorder.count(), 1u) << round;
    // Success comes with the edit, the limit's error with the buffer untouched.
    if (recorder.first()) {
      EXPECT_EQ(recorder.first()->localizedDescription(), "Task timed out before completion");
      EXPECT_EQ(called->buffer(), buffer("hang")) << round;
    } else {
      EXPECT_EQ(called->buffer(), applied) << round;
    }
  }
}

// The operation got its answer just as the limit passed and did not see the cancellation.
Task<void> answerAtTheLimit(std::shared_ptr<InvocationCompletion> completion,
                            std::shared_ptr<std::atomic<int>> applied) {
  auto pause = sleepFor(7s);
  try {
    co_await pause;
  } catch (const CancellationError&) {
  }
  // Reached after a cancelled sleep as well, so only the claim keeps this operation from
  // completing an invocation that already has its outcome.
  if (!completion->claim()) co_return;
  ++*applied;
  completion->complete(std::nullopt);
}

TEST_F(CommandsTest, TheLimitAndAnAnswerDueAtTheSameInstantCompleteOnce) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);
  for (int round = 0; round < 20; ++round) {
    CompletionRecorder recorder;
    auto completion = std::make_shared<InvocationCompletion>(recorder.handler());
    auto applied = std::make_shared<std::atomic<int>>(0);
    auto job = spawn(sharedPool(), completeWithinLimit(kAcceptTimeLimitSeconds,
                                                       answerAtTheLimit(completion, applied), completion));
    // Two sleepers are the limit's timer and the operation's own pause, both due at 7 seconds.
    // With only one asleep, the two would not fall due together.
    ASSERT_TRUE(clock->waitForSleepers(2));
    clock->advance(7s);
    job.wait();
    EXPECT_EQ(recorder.count(), 1u) << round;
    // The error and the edit exclude each other: a reported error needs 0 applications, a success
    // exactly 1. An operation that finishes its work after the limit still counts as a success.
    EXPECT_EQ(applied->load(), recorder.first() ? 0 : 1) << round;
  }
}

TEST_F(CommandsTest, LaunchingAsksForTheVersionOnceOneSecondLater) {
  startService();
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);
  SourceEditorExtension extension(environment);
  extension.extensionDidFinishLaunching();
  ASSERT_TRUE(clock->waitForSleepers(1));
  // 999 ms is just short of the one-second pause, so no request may have been made; the following
  // millisecond completes it.
  clock->advance(999ms);
  EXPECT_TRUE(requests().empty());
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return requestCount("getXPCServiceVersion ") == 1; }));
  // A further minute would bring out a repeated request, and the complete list still has to hold
  // just the one.
  clock->advance(1min);
  EXPECT_EQ(requests(), std::vector<std::string>{"getXPCServiceVersion "});
}

TEST_F(CommandsTest, LaunchingWithoutAServiceDropsTheFailure) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);
  SourceEditorExtension extension(environment);
  extension.extensionDidFinishLaunching();
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(1s);
  // The failure itself is dropped, so the invalidated connection is the visible sign that the job
  // woke up and tried to reach the service.
  EXPECT_TRUE(eventually([&] { return holder->isInvalidated(); }));
}

}  // namespace
}  // namespace tarvix
