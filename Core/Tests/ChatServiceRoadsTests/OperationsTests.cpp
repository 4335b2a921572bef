// The conversation operations against the stand-in agent: stopping and clearing a reply, deleting,
// resending by the message's agent, custom commands' prompts, accepted chat code, the page API
// proxy, the open files of the project, and `shutdown()` ending the stream worker.
#include "AgentChatTest.h"
#include "ChatService/ChatServiceSteps.h"
#include "Preferences/UserDefaultsStore.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Status = ChatMessage::MessageStatus;
using Feature = CustomCommand::Feature;
using testing::historyOf;
using testing::onChat;
using testing::until;

// Scripts a reply that sends one piece of text and no closing item, so it stays in flight until a
// test stops, clears or shuts it down.
JSON openStream() {
  return JSON{{"method", "generateStream"},
              {"stream", {{{"status", "data"}, {"data", "data:{\"uuid\":\"u\",\"content\":\"partial\"}"}}}}};
}

class OperationsTest : public testing::AgentChatTest {
 protected:
  // Counts all stream requests the agent has received so far, so tests compare it with a value
  // taken just before their step.
  std::size_t requests() const { return environment.agentMessages("generateStream").size(); }
};

TEST_F(OperationsTest, StopCancelsTheNewestAnswerAndOnlyWhenAReplyIsCurrent) {
  startAgent({openStream()});
  // The receiving flag is raised by hand without a current reply id. That the stop leaves it up
  // shows that the id, not the flag, decides whether there is something to stop.
  chat->isReceivingMessage.set(true);
  onChat(chat->stopReceivingMessage());
  EXPECT_TRUE(chat->isReceivingMessage.get()) << "no reply id: nothing changes";
  chat->isReceivingMessage.set(false);

  ask("q");
  // Waits for the text so that the stop meets a reply that has really begun and has a running
  // worker.
  ASSERT_TRUE(until([&] { return historyOf(*chat)[1].content() == std::optional<std::string>("partial"); }));
  EXPECT_TRUE(chat->isStreamWorkerRunning());
  onChat(chat->stopReceivingMessage());
  const auto history = historyOf(*chat);
  EXPECT_EQ(history[1].status(), Status::canceled);
  EXPECT_FALSE(chat->isReceivingMessage.get());
  EXPECT_EQ(chat->currentStreamChatId(), "");
  EXPECT_EQ(chat->pendingStreamTaskCount(), 0u);
  // The worker ends on its own strand some time after the stop returns, so this is waited for,
  // while the state above is checked at once.
  EXPECT_TRUE(until([&] { return !chat->isStreamWorkerRunning(); })) << "the worker ends with the reply";
}

// The contract of the reply state, checked: a stop awaited from the main executor without entering
// ChatServiceActor stops the program at the entry, naming both.
TEST_F(OperationsTest, AStopAwaitedOutsideTheChatServiceActorStopsAtItsExecutorCheck) {
  // The process already has other threads. This style runs the test binary anew for the child
  // instead of continuing in a bare fork, where a lock held by another thread would stay locked.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(runOnMainUntilDone(chat->stopReceivingMessage()),
               "ChatService::stopReceivingMessage\\(\\) must run on ChatServiceActor");
}

TEST_F(OperationsTest, ClearDuringAReplyEmptiesTheConversationFirstAndKeepsTheReplyId) {
  startAgent({openStream()});
  ask("q");
  // Read before the clear, because the test compares the id across it: clearing ends the receiving
  // state but, unlike a stop, leaves the current id alone.
  const auto replyId = chat->currentStreamChatId();
  runOnMainUntilDone(chat->clearHistory());
  EXPECT_TRUE(historyOf(*chat).empty());
  EXPECT_FALSE(chat->isReceivingMessage.get());
  EXPECT_EQ(chat->currentStreamChatId(), replyId);
}

// Two of the three entries share the id "a", so one delete takes the history from 3 to 1. An
// unknown id removes nothing and raises no error.
TEST_F(OperationsTest, DeleteRemovesEveryEntryWithTheId) {
  runOnMainUntilDone(chat->mutateHistory([](std::vector<ChatMessage>& history) {
    for (const char* id : {"a", "b", "a"}) {
      history.emplace_back(id, ChatMessage::Role::user, Status::success, ChatMessage::MessageType::session,
                           std::string(id));
    }
  }));
  runOnMainUntilDone(chat->deleteMessage("a"));
  const auto history = historyOf(*chat);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].id, "b");
  runOnMainUntilDone(chat->deleteMessage("unknown"));
  EXPECT_EQ(historyOf(*chat).size(), 1u);
}

TEST_F(OperationsTest, AResendTakesTheRoadOfTheMessagesAgent) {
  startAgent();
  // Gives the conversation an earlier exchange. Without it a request lacking "history" would say
  // nothing about the road taken, and history.back() below would have no entry to read.
  ask("earlier");
  ASSERT_TRUE(testing::replyEnded(*chat));
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> agent;
    std::optional<std::string> code;
    std::size_t newRequests;
    bool withHistory;
  };
  // With no agent the message goes out together with the conversation; with the built-in agent it
  // goes out alone. A message without content sends nothing, so the request count stays as it was.
  const std::vector<Case> cases = {
      {"no content: nothing", std::nullopt, std::nullopt, std::nullopt, 0, false},
      {"no agent: with the conversation", "again", std::nullopt, std::nullopt, 1, true},
      {"the built-in agent: without it", "again", "Tarvix", "\n```swift\nx\n```\n", 1, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto id = std::string("resent-") + test.name;
    runOnMainUntilDone(chat->mutateHistory([&](std::vector<ChatMessage>& history) {
      // The number at the end continues the conversation: one more than the last entry's.
      ChatMessage message(id, ChatMessage::Role::user, Status::success, ChatMessage::MessageType::session,
                          test.content, test.code, std::nullopt, "", history.back().intId + 1);
      message.agent = test.agent;
      history.push_back(message);
    }));
    const auto before = requests();
    runOnMainUntilDone(chat->resendMessage(id));
    ASSERT_TRUE(testing::replyEnded(*chat));
    ASSERT_EQ(requests(), before + test.newRequests);
    // Only then is the newest request this case's own; otherwise back() would give the previous
    // case's.
    if (test.newRequests) {
      const auto params = environment.agentMessages("generateStream").back()["params"];
      EXPECT_EQ(params.contains("history"), test.withHistory);
    }
  }
  // Another agent is a plug-in: the engine road, which needs an editor.
  runOnMainUntilDone(chat->mutateHistory([](std::vector<ChatMessage>& history) {
    ChatMessage message("plugin", ChatMessage::Role::user, Status::success,
                        ChatMessage::MessageType::tarvixPlus, std::string("hi"), std::nullopt, std::nullopt,
                        "", 99);
    message.agent = "echo";
    message.knowledgeList =
        std::vector<KnowledgeList>{KnowledgeList{.id = "k", .name = "k", .type = ContextType::web}};
    history.push_back(message);
  }));
  // The fixture has no editor set, so the engine error itself shows that the resend went to the
  // engine and not to the agent.
  EXPECT_THROW(runOnMainUntilDone(chat->resendMessage("plugin")), EngineError);
}

TEST_F(OperationsTest, ACustomCommandSetsThePromptsAndSendsItsPromptAlone) {
  startAgent();
  const auto defaultPrompt =
      value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::defaultChatSystemPrompt);
  using Chat = Feature::ChatWithSelection;
  struct Case {
    const char* name;
    Feature feature;
    std::string systemPrompt;
    std::string extraSystemPrompt;
    bool sends;
  };
  // The order matters: the service is shared and its prompts persist. The fifth case stores "S2"
  // and "E2" without sending, and the last expects to find just those, which shows that
  // prompt-to-code touched neither. An extra prompt with no word on its use counts as used; only
  // an explicit false drops it.
  const std::vector<Case> cases = {
      {"all given", Chat{"S", "E", "P", true}, "S", "E", true},
      {"no system prompt: the default; extra used when not said", Chat{std::nullopt, "E", "P", std::nullopt},
       defaultPrompt, "E", true},
      {"extra not used", Chat{"S", "E", "P", false}, "S", "", true},
      {"no extra", Chat{"S", std::nullopt, "P", true}, "S", "", true},
      {"an empty prompt only sets the prompts", Chat{"S2", "E2", "", true}, "S2", "E2", false},
      {"prompt-to-code changes nothing", Feature::PromptToCode{"X", "Y", false, false}, "S2", "E2", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto before = requests();
    runOnMainUntilDone(chat->handleCustomCommand(CustomCommand{std::nullopt, "name", "", "", test.feature}));
    ASSERT_TRUE(testing::replyEnded(*chat));
    EXPECT_EQ(chat->systemPrompt.get(), test.systemPrompt);
    EXPECT_EQ(chat->extraSystemPrompt.get(), test.extraSystemPrompt);
    ASSERT_EQ(requests(), before + (test.sends ? 1 : 0));
    if (test.sends) {
      const auto params = environment.agentMessages("generateStream").back()["params"];
      // The extra prompt is put straight before the command's prompt: "E" + "P" = "EP", or "P"
      // alone when the extra is not used.
      EXPECT_EQ(params["query"], test.extraSystemPrompt + "P");
      // Holds from the second sending case on although earlier commands have left a conversation
      // behind.
      EXPECT_FALSE(params.contains("history"));
    }
  }
}

// Calls the step directly, without a chat service or an agent, and goes from no editor at all to
// an editor with a selection.
TEST(AcceptedChatCodeTest, WhereTheAcceptedCodeIsReported) {
  EditorInformation withSelection;
  withSelection.documentURL = "file:///p/a.swift";
  withSelection.editorContent = EditorInformation::SourceEditorContent(
      "x\ny\n", {"x\n", "y\n"}, {CursorRange({1, 0}, {1, 1})}, {1, 1}, 3, {});
  // Both variants are copies of the full editor with one thing taken away, so a differing result
  // comes from that alone.
  EditorInformation withoutSelection = withSelection;
  withoutSelection.editorContent->selections.clear();
  EditorInformation withoutContent = withSelection;
  withoutContent.editorContent.reset();
  struct Case {
    const char* name;
    std::optional<EditorInformation> editor;
    std::optional<std::string> fileURL;
    CursorPosition position;
    CursorRange range;
  };
  const CursorRange lineOne({1, 0}, {1, 0});
  // Each missing piece has its own fallback. Without content the file is still named but the
  // position is {0, 0}; without a selection the cursor {1, 1} is still used and only the range
  // falls back to the empty one at {1, 0}.
  const std::vector<Case> cases = {
      {"no editor", std::nullopt, std::nullopt, {0, 0}, lineOne},
      {"no content", withoutContent, "file:///p/a.swift", {0, 0}, lineOne},
      {"no selection", withoutSelection, "file:///p/a.swift", {1, 1}, lineOne},
      {"a selection", withSelection, "file:///p/a.swift", {1, 1}, CursorRange({1, 0}, {1, 1})},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto suggestion = chat_steps::acceptedCodeSuggestion("code", "answer", test.editor);
    EXPECT_EQ(suggestion.text, "code");
    EXPECT_EQ(suggestion.uuid, "answer");
    EXPECT_EQ(suggestion.fileURL, test.fileURL);
    EXPECT_EQ(suggestion.position, test.position);
    EXPECT_EQ(suggestion.range, test.range);
    EXPECT_EQ(suggestion.cursorLeftCode, "");
  }
}

TEST_F(OperationsTest, AcceptedCodeReachesTheAgent) {
  startAgent();
  runOnMainUntilDone(chat->notifyChatCodeAccepted("let x = 1", "answer-1"));
  // The message travels to another process, so its arrival is waited for before it is read.
  ASSERT_TRUE(environment.waitForAgentMethod("notifyAccepted"));
  EXPECT_EQ(environment.agentMessages("notifyAccepted").back()["params"]["uuid"], "answer-1");
}

TEST_F(OperationsTest, ShutdownEndsTheReceivingStateAndTheWorkerButKeepsTheAnswer) {
  startAgent({openStream()});
  ask("q");
  ASSERT_TRUE(until([&] { return historyOf(*chat)[1].content() == std::optional<std::string>("partial"); }));
  // Asserted first, so that the worker seen to end below is one that was running.
  ASSERT_TRUE(chat->isStreamWorkerRunning());
  const auto replyId = chat->currentStreamChatId();
  chat->shutdown();
  EXPECT_FALSE(chat->isReceivingMessage.get());
  EXPECT_TRUE(until([&] { return !chat->isStreamWorkerRunning(); }));
  // Unlike a stop, shutdown does not cancel: the answer keeps its in-progress status, and the
  // reply id stays.
  EXPECT_EQ(historyOf(*chat)[1].status(), Status::inProgress);
  EXPECT_EQ(chat->currentStreamChatId(), replyId);
}

// No agent is started here, so the reply must come from the service itself. The two spellings that
// differ only in case are answered like the nonsense name.
TEST_F(OperationsTest, ThePageAPIProxyAnswersAnUnknownNameItself) {
  for (const char* name : {"nope", "GetExtensionConfig", "getextensionconfig"}) {
    EXPECT_EQ(runOnMainUntilDone(chat->handleTaskweaveAPIProxy(name, std::nullopt)),
              (JSON{{"status", false}, {"message", "unsupport api"}}))
        << name;
  }
}

TEST_F(OperationsTest, TheOpenFilesOfTheFocusedProjectLessItsRoot) {
  EXPECT_TRUE(chat->getOpenAndRecentFiles().empty()) << "no editor";
  PropertyListDictionary stored;
  // Traced for the root "/a/p": "/a/p/x.m" gives "/x.m", and the root itself gives "". "/a/p2/y.m"
  // is dropped although its text begins with the root's, so the match respects folder boundaries;
  // "/b/z.m" lies elsewhere.
  stored["/a/p"] = PropertyList(
      PropertyListArray{PropertyList(std::string("/a/p/x.m")), PropertyList(std::string("/a/p2/y.m")),
                        PropertyList(std::string("/a/p")), PropertyList(std::string("/b/z.m"))});
  stored["/"] = PropertyList(PropertyListArray{PropertyList(std::string("/r/s.m"))});
  sharedUserDefaults()->set(std::string(openedFileRecoverableStorageKey), PropertyList(stored));
  // The root "/" takes nothing off: "/r/s.m" keeps its leading slash. "/c" has no stored entry and
  // gives an empty list.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"/a/p", {"/x.m", ""}},
      {"/", {"/r/s.m"}},
      {"/c", {}},
  };
  for (const auto& [rootPath, expected] : cases) {
    EditorInformation focused;
    focused.projectRootURL = fileURL(rootPath, true);
    {
      // The editor is replaced under its mutex, and the inner block releases the lock before the
      // service is asked for the files.
      std::lock_guard lock(editorMutex);
      editor = focused;
    }
    EXPECT_EQ(chat->getOpenAndRecentFiles(), expected) << rootPath;
  }
}

}  // namespace
}  // namespace tarvix
