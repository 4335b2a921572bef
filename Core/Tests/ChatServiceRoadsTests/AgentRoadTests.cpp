// The agent-stream road against the stand-in agent (Peers/CompletionAgent) with scripted
// "GenerateStream" notifications and a temporary HOME: how the notifications fill the reply, the
// selection notice, resends, one-shot prompts, the generation types, late answers of a stopped
// request, and failures that end the reply so that the next question is taken.
#include "AgentChatTest.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Status = ChatMessage::MessageStatus;
using testing::historyOf;
using testing::onChat;
using testing::until;

// Runs questions through a chat service and a scripted agent process, and checks both ends: the
// history the service keeps and the requests the agent received. The helpers build the script:
// line() makes one answer item, data() and done() wrap the notifications, and streamRule() ties
// them to a request. A test starts the agent with its rules, may focus an editor, asks, and waits
// for the reply to end before it reads anything. Replies that are held or never finished are the
// exception, and those are stopped by hand.
JSON data(const std::string& text) {
  return JSON{{"status", "data"}, {"data", text}};
}
JSON done() {
  return JSON{{"status", "done"}};
}
std::string line(const std::string& uuid, const std::string& content,
                 std::optional<std::int64_t> conversation = {}) {
  JSON item{{"uuid", uuid}, {"content", content}};
  if (conversation) item["conversationId"] = *conversation;
  return "data:" + item.dump();
}
// The flags are written only when set. With "once" a rule serves one request, so a list of such
// rules answers successive questions in turn.
JSON streamRule(std::vector<JSON> stream, bool hold = false, bool once = false) {
  JSON rule{{"method", "generateStream"}, {"stream", stream}};
  if (hold) rule["holdStream"] = true;
  if (once) rule["once"] = true;
  return rule;
}

using AgentRoadTest = testing::AgentChatTest;

TEST_F(AgentRoadTest, TheNotificationsFillTheReplyInOrder) {
  struct Case {
    const char* name;
    std::vector<JSON> stream;
    std::string content;
    Status status;
    std::string id;  // "" keeps the reply's own
    std::optional<std::int64_t> conversationId;
  };
  // Texts are joined and the last ids win: "Hel" and "lo" give "Hello" with id u2 and conversation
  // 4. A change with one bad line is dropped whole, so the good "a" before the trailing "data:" is
  // not kept. An error that comes in a later notification leaves the text already received, here
  // "part".
  const std::vector<Case> cases = {
      {"two lines in one change, the second's ids",
       {data(line("u1", "Hel", 3) + "\n" + line("u2", "lo", 4)), done()},
       "Hello",
       Status::success,
       "u2",
       4},
      {"lines without data: are read whole",
       {data(JSON{{"uuid", "w"}, {"content", "whole"}}.dump()), done()},
       "whole",
       Status::success,
       "w",
       {}},
      {"a trailing data: fails and ends the reply",
       {data(line("u", "a") + "\ndata:")},
       "",
       Status::failed,
       "",
       {}},
      {"empty contents change nothing", {data(line("u", "")), done()}, "", Status::success, "", {}},
      {"a refusing error item",
       {data("data:{\"status\":\"FORBIDDEN\",\"message\":\"no access\"}")},
       "no access",
       Status::failed,
       "",
       {}},
      {"any other error item fails too",
       {data("data:{\"status\":\"LIMIT\",\"message\":\"later\"}")},
       "later",
       Status::failed,
       "",
       {}},
      {"an error notification",
       {data(line("e", "part")), JSON{{"status", "error"}}},
       "part",
       Status::failed,
       "e",
       {}},
  };
  std::vector<JSON> rules;
  for (const auto& test : cases) rules.push_back(streamRule(test.stream, false, true));
  // One agent and one chat serve all the rows, so each row also shows that the reply before it,
  // failed or not, left the chat ready for another question.
  startAgent(rules);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ask("q");
    ASSERT_TRUE(testing::replyEnded(*chat));
    EXPECT_EQ(chat->currentStreamChatId(), "");
    // The history is kept in a local because the reply below is a reference into it.
    const auto history = historyOf(*chat);
    const auto& reply = history.back();
    EXPECT_EQ(reply.role, ChatMessage::Role::assistant);
    EXPECT_EQ(reply.content(), test.content);
    EXPECT_EQ(reply.status(), test.status);
    if (!test.id.empty()) {
      EXPECT_EQ(reply.id, test.id);
    }
    EXPECT_EQ(reply.conversationId, test.conversationId);
  }
  EXPECT_EQ(environment.agentMessages("generateStream").size(), cases.size()) << "every question was taken";
}

TEST_F(AgentRoadTest, TheBuiltInAgentWithoutASelectionAnswersWithTheNoticeAndSendsNothing) {
  startAgent();
  focusEditor(std::nullopt);
  ask("explain", "Tarvix", "explain", false);
  const auto history = historyOf(*chat);
  ASSERT_EQ(history.size(), 2u);
  // The notice asks the user to select some code and try again. It counts as a successful reply,
  // numbered 2 and answering question 1, though no request left the service.
  EXPECT_EQ(history[1].content(), "请先选中一段代码，再试一次");
  EXPECT_EQ(history[1].status(), Status::success);
  EXPECT_EQ(history[1].intId, 2);
  EXPECT_EQ(history[1].replyTo, 1);
  EXPECT_FALSE(chat->isReceivingMessage.get());
  EXPECT_TRUE(environment.agentMessages("generateStream").empty());
}

TEST_F(AgentRoadTest, AResendCarriesItsStoredCodeAndTheReplyIsNumberedAfterTheLastEntry) {
  startAgent();
  focusEditor(std::pair{0, 1});
  ask("explain", "Tarvix", "explain", false);
  ASSERT_TRUE(testing::replyEnded(*chat));
  const auto question = historyOf(*chat).front();
  // The selection ends at column 3 of the second line, yet the block holds both lines whole,
  // fenced with the editor's language.
  const std::string block = "\n```swift\nlet a = 1\nlet b = 2\n```\n";
  ASSERT_EQ(question.code, block);
  EXPECT_EQ(lastRequest()["type"], "CODE_EXPLAIN");

  focusEditor(std::nullopt);  // the stored code is enough
  runOnMainUntilDone(chat->resendMessage(question.id));
  ASSERT_TRUE(testing::replyEnded(*chat));
  const auto history = historyOf(*chat);
  // The history is now the question, its first reply and the new reply. The question keeps its
  // number 1, so the new reply still answers 1 although its own number is 4.
  ASSERT_EQ(history.size(), 3u) << "the question replaced itself";
  EXPECT_EQ(history[0].id, question.id);
  EXPECT_EQ(history[2].intId, 4) << "last (2) + 2";
  EXPECT_EQ(history[2].replyTo, 1);
  EXPECT_EQ(lastRequest()["context"], block);
  EXPECT_FALSE(lastRequest().contains("history")) << "the built-in agent resends without the conversation";
}

TEST_F(AgentRoadTest, AOneShotPromptSendsNoHistoryAndLeadsWithTheExtraSystemPrompt) {
  startAgent();
  ask("first");
  ASSERT_TRUE(testing::replyEnded(*chat));
  ask("second");
  ASSERT_TRUE(testing::replyEnded(*chat));
  ASSERT_TRUE(lastRequest().contains("history"));
  // The two entries are the first question and its reply; the question being asked travels apart
  // from them as the query.
  EXPECT_EQ(lastRequest()["history"].size(), 2u);
  EXPECT_EQ(lastRequest()["query"], "second");

  // The extra prompt is joined to the question as it stands, so the space between the two has to
  // be part of the prompt.
  chat->mutateExtraSystemPrompt("Be brief. ");
  ask("third", std::nullopt, std::nullopt, false);
  ASSERT_TRUE(testing::replyEnded(*chat));
  EXPECT_FALSE(lastRequest().contains("history"));
  EXPECT_EQ(lastRequest()["query"], "Be brief. third");
}

TEST_F(AgentRoadTest, TheSlashOfTheBuiltInAgentChoosesTheGenerationType) {
  startAgent();
  focusEditor(std::pair{0, 0});
  // "autoTest" and "commentToCode" send the same type to the agent, so the request alone cannot
  // tell them apart.
  const std::vector<std::pair<std::string, std::string>> cases = {{"optimize", "CODE_TUNING"},
                                                                  {"autoTest", "COMMENT_TO_CODE"},
                                                                  {"functionComment", "CODE_TO_COMMENT"},
                                                                  {"inlineComment", "CODE_INLINE_COMMENT"},
                                                                  {"functionSplit", "CODE_SPLIT"},
                                                                  {"commentToCode", "COMMENT_TO_CODE"}};
  for (const auto& [slash, type] : cases) {
    ask("do it", "Tarvix", slash, false);
    ASSERT_TRUE(testing::replyEnded(*chat));
    EXPECT_EQ(lastRequest()["type"], type) << slash;
  }
  // Each question adds itself and its reply, so index 0 is the "optimize" question and index 2 the
  // "autoTest" one, whose message type stays unitTest.
  EXPECT_EQ(historyOf(*chat)[0].type, ChatMessage::MessageType::optimizeFunction);
  EXPECT_EQ(historyOf(*chat)[2].type, ChatMessage::MessageType::unitTest);
}

TEST_F(AgentRoadTest, TheLateAnswerOfAStoppedRequestLeavesTheNextReplyAlone) {
  // The first answer is held back. The second has no "done", so its reply must stay in progress: a
  // stale "done" taken for it would show as success, and stale text would follow "fresh".
  startAgent({streamRule({data(line("old", "stale")), done()}, true, true),
              streamRule({data(line("new", "fresh"))}, false, true)});
  ask("one");
  ASSERT_EQ(environment.agentMessages("generateStream").size(), 1u);
  // Stopping marks the reply canceled and empties the current stream id, so the late pieces no
  // longer belong to a running request.
  onChat(chat->stopReceivingMessage());
  EXPECT_EQ(historyOf(*chat)[1].status(), Status::canceled);
  EXPECT_EQ(chat->currentStreamChatId(), "");

  ask("two");  // the agent sends the first request's late data and done after this reply
  ASSERT_TRUE(until([&] { return historyOf(*chat)[3].content() == std::optional<std::string>("fresh"); }));
  runOnMainUntilDone(chat->notifyChatCodeAccepted("x", "y"));  // a round trip: the late pieces are in
  ASSERT_TRUE(environment.waitForAgentMethod("notifyAccepted"));
  const auto history = historyOf(*chat);
  EXPECT_EQ(history[1].content(), "") << "the stopped reply got nothing";
  EXPECT_EQ(history[3].status(), Status::inProgress);
  EXPECT_EQ(history[3].content(), "fresh");
  EXPECT_TRUE(chat->isReceivingMessage.get());
  EXPECT_FALSE(chat->currentStreamChatId().empty());
  // The second reply never gets its "done", so the test ends it itself.
  onChat(chat->stopReceivingMessage());
}

TEST_F(AgentRoadTest, AFailedLinkOrNoAgentEndsTheReplyAndTheNextQuestionIsTaken) {
  // No agent has been started yet, so the client is null. The failure text, which says that the
  // service has not started, becomes the content of the reply itself.
  ask("without an agent");
  auto history = historyOf(*chat);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].content(), "服务未启动。");
  EXPECT_EQ(history[1].status(), Status::failed);
  EXPECT_FALSE(chat->isReceivingMessage.get());

  startAgent({JSON{{"method", "generateStream"}, {"crash", true}}});
  ask("to a crashing agent");
  history = historyOf(*chat);
  // Two entries come from the first question and three from this one: the question, its reply,
  // which fails while still empty, and a separate message with the failure text, numbered 0.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[3].status(), Status::failed) << "the reply fails as it stood";
  EXPECT_EQ(history[3].content(), "");
  EXPECT_EQ(history[4].content(), "服务未启动。") << "the link's failure message";
  EXPECT_EQ(history[4].intId, 0);
  EXPECT_FALSE(chat->isReceivingMessage.get());
  EXPECT_EQ(chat->currentStreamChatId(), "");
  EXPECT_NO_THROW(ask("again"));
}

}  // namespace
}  // namespace tarvix
