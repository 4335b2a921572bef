// The engine road against the stand-in chat engine (Peers/ChatEngine) in a "bin" bundle of the
// test's own and Peers/MakerService for the generated-code report: what the engine's updates, fail
// and finish notices make of the answer, the report's id, a refused permission, and no editor.
#include "ChatServiceTestSupport.h"
#include "EngineTestSupport.h"
#include "Foundation/Bundle.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"

#include <signal.h>

#include <mutex>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Status = ChatMessage::MessageStatus;
using testing::historyOf;
using testing::onChat;
using testing::until;

// Gives the engine a fixed Xcode version, so the tests do not depend on what the machine has
// installed. The engine options hold it by plain pointer, so it must outlive the engines.
class Account final : public UserService {
 public:
  std::string getXcodeVersion() override { return "Xcode 15.2"; }
};

class EngineRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The helpers that wait drive the main executor from the test's own thread, so it has to be
    // bound to that thread before a test uses them.
    MainExecutor::shared()->bindToCurrentThread();
    testing::layOutChatEngine(environment.bundles().resourceBundle());
    fs::create_directories(workspace);
  }

  /// A chat service whose engine follows `script`; with `editor` false no editor is focused.
  std::shared_ptr<ChatService> makeChat(const JSON& script, bool editor = true) {
    // Written before the service exists, so the script is in place when a question makes it start
    // an engine.
    files.writeScript(script);
    std::optional<EditorInformation> information;
    if (editor) {
      information.emplace();
      // Only the URL is needed: the fixture creates the workspace directory but no a.swift in it.
      information->documentURL = fileURL(workspace / "a.swift", false);
      information->projectRootURL = fileURL(workspace, true);
      information->language = CodeLanguage::fromRawValue("swift");
    }
    // The callbacks capture the fixture by pointer, so the chat service must not call them after
    // the test's members are gone. The editor information is captured by copy and stays the same
    // for the service's whole life.
    return ChatService::make(
        {.agentClient = {},
         .editorInformation = [information] { return information; },
         .makeEngineService = [this](const fs::path& root,
                                     std::weak_ptr<EngineLSPChatServiceMessageType> delegate)
             -> std::shared_ptr<EngineLSPChatServiceType> {
           auto engine = EngineService::make(
               root, EngineServiceOptions{.account = &account,
                                          .baseEnvironment = [this] { return files.environment(); }});
           engine->setDelegate(std::move(delegate));
           // The factory may run on another thread than the test, hence the lock. Only a weak
           // pointer is kept: a strong one would hide whether the chat service let its engine go.
           std::lock_guard lock(enginesMutex);
           engines.push_back(engine);
           return engine;
         }});
  }
  // Returns when the send operation is done, not when the answer is complete; tests wait for that
  // with replyEnded or until. An error of the send is rethrown here.
  void ask(ChatService& chat) {
    onChat(chat.sendPluginMessage("question", "echo", std::string("chat"), {}, std::nullopt));
  }

  /// The engine the chat service made last.
  std::shared_ptr<EngineService> lastEngine() {
    // Null means either that no engine was made or that the last one has been destroyed. The
    // returned pointer keeps the engine alive, so callers use it within one expression and do not
    // store it.
    std::lock_guard lock(enginesMutex);
    return engines.empty() ? nullptr : engines.back().lock();
  }
  // Counts engines that are gone too, since expired entries are never removed.
  std::size_t enginesMade() {
    std::lock_guard lock(enginesMutex);
    return engines.size();
  }

  // The environment comes first because the files and the workspace are built from its home
  // directory; members are destroyed in reverse, so it also goes last.
  testing::MakerServiceEnvironment environment;
  testing::EngineFiles files{environment.home()};
  // The space in the name sends a path that needs escaping in a URL through the engine's start.
  fs::path workspace = environment.home() / "My App";
  Account account;
  std::mutex enginesMutex;
  std::vector<std::weak_ptr<EngineService>> engines;
};

TEST_F(EngineRoadTest, TheEnginesNoticesMakeTheAnswer) {
  struct Case {
    const char* name;
    JSON script;
    std::optional<std::string> content;
    std::optional<std::vector<JSON>> contentChunk;
    Status status;
  };
  // Traced: "a", "ab", "abc" leaves "abc", since an update holds the whole text so far. A fail
  // adds to it instead: "P" + "T" = "PT". An array clears the text "P" and fills the chunk list,
  // and the finish then leaves "" where there was no text. Without an id the finish takes the
  // receiving flag down but does not touch the message, which stays in progress.
  const std::vector<Case> cases = {
      {"each update replaces the text; the finish succeeds",
       {{"pieces", {"a", "ab", "abc"}}},
       "abc",
       {},
       Status::success},
      {"an array goes to the chunk list (the finish appends \"\" to no text)",
       {{"pieces", {"P", JSON::array({{{"k", 1}}})}}},
       "",
       std::vector<JSON>{{{"k", 1}}},
       Status::success},
      {"a number changes nothing", {{"pieces", {"P", 5}}}, "P", {}, Status::success},
      {"a fail appends its text", {{"pieces", {"P"}}, {"failWith", "T"}}, "PT", {}, Status::failed},
      {"a finish without an id only ends the reply",
       {{"pieces", {"P"}}, {"finishWithoutId", true}},
       "P",
       {},
       Status::inProgress},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto chat = makeChat(test.script);
    ask(*chat);
    ASSERT_TRUE(testing::replyEnded(*chat));
    EXPECT_EQ(chat->currentStreamChatId(), "");
    const auto history = historyOf(*chat);
    // The question is entry 0 and the answer entry 1; the checks below rely on it.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].content(), test.content);
    EXPECT_EQ(history[1].contentChunk, test.contentChunk);
    EXPECT_EQ(history[1].status(), test.status);
    chat->shutdown();
  }
}

TEST_F(EngineRoadTest, TheFinishedAnswerReportsItselfOnceAndTakesTheEnginesId) {
  auto chat = makeChat({{"pieces", {"x = 1"}}});
  ask(*chat);
  ASSERT_TRUE(testing::replyEnded(*chat));
  // The answer takes its new id from the report's reply, which comes after the reply has ended, so
  // it has to be waited for separately.
  ASSERT_TRUE(until([&] { return historyOf(*chat)[1].id == "generated-1"; }));
  const auto reports = environment.server().requests("POST", maker::paths::generate);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].body.find("question"), std::string::npos);

  // Its handler is gone: a later status change reports nothing again.
  runOnMainUntilDone(chat->mutateHistory([](std::vector<ChatMessage>& history) {
    history[1].setStatus(Status::inProgress);
    history[1].setStatus(Status::failed);
  }));
  onChat(chat->sendPluginMessage("next", "echo", std::nullopt, {}, std::nullopt));
  ASSERT_TRUE(testing::replyEnded(*chat));
  // Two is one report for each of the two answers; the status changes made by hand above must add
  // none.
  ASSERT_TRUE(
      until([&] { return environment.server().requests("POST", maker::paths::generate).size() == 2u; }));
  EXPECT_EQ(historyOf(*chat)[1].id, "generated-1");
  chat->shutdown();
}

TEST_F(EngineRoadTest, APermissionRequestIsRefused) {
  const JSON permission = JSON::parse(R"({"data": {"action": "run", "payload": {"pluginName": "echo",
      "type": "shell", "granted": false}}, "sessionId": "s1",
      "execution": {"executionId": 3, "segmentOrder": 0.5, "done": false}})");
  auto chat = makeChat({{"askPermission", permission}, {"pieces", {"ok"}}});
  ask(*chat);
  ASSERT_TRUE(testing::replyEnded(*chat));
  std::optional<JSON> answer;
  for (const auto& entry : files.entries()) {
    if (entry.contains("permissionAnswer")) answer = entry["permissionAnswer"];
  }
  ASSERT_TRUE(answer);
  // The answer is searched as text, so the test fixes that it is a failure but not where in the
  // JSON that stands.
  EXPECT_NE(answer->dump().find("failure"), std::string::npos) << answer->dump();
  chat->shutdown();
}

TEST_F(EngineRoadTest, WithoutAnEditorTheEngineIsNotReadyAndTheAnswerFails) {
  auto chat = makeChat(JSON::object(), false);
  // The error goes both ways: it is thrown to the caller, and the answer already added to the
  // history is marked failed with a text for the user.
  EXPECT_THROW(ask(*chat), EngineError);
  const auto history = historyOf(*chat);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].status(), Status::failed);
  EXPECT_EQ(history[1].content(), "Tarvix Agent未准备好，请打开 Tarvix for Xcode 以完成环境配置！");
  EXPECT_FALSE(chat->isReceivingMessage.get());
  EXPECT_EQ(chat->currentStreamChatId(), "");
  EXPECT_THROW(ask(*chat), EngineError) << "the next question is taken";
}

TEST_F(EngineRoadTest, AStopCancelsTheAnswerWhichReportsWhatItHad) {
  // The 300 ms between updates leave room to stop after "P" and before "PQ".
  auto chat = makeChat({{"pieces", {"P", "PQ"}}, {"pieceDelayMs", 300}});
  ask(*chat);
  ASSERT_TRUE(until([&] { return historyOf(*chat)[1].content() == std::optional<std::string>("P"); }));
  onChat(chat->stopReceivingMessage());
  // Needs no waiting: the stop has changed the status, the receiving flag and the stream id by the
  // time it returns.
  EXPECT_EQ(historyOf(*chat)[1].status(), Status::canceled);
  EXPECT_FALSE(chat->isReceivingMessage.get());
  EXPECT_EQ(chat->currentStreamChatId(), "");
  ASSERT_TRUE(
      until([&] { return environment.server().requests("POST", maker::paths::generate).size() == 1u; }));
  EXPECT_NE(environment.server().requests("POST", maker::paths::generate)[0].body.find("P"),
            std::string::npos);
  const auto updatesAnswered = [&] {
    std::size_t count = 0;
    for (const auto& entry : files.entries()) count += entry.contains("updateAnswer") ? 1 : 0;
    return count;
  };
  // Without this wait the next check could pass merely because "PQ" had not arrived yet. Two
  // logged update answers mean that both updates went through the service.
  ASSERT_TRUE(until([&] { return updatesAnswered() == 2u; })) << "the engine sent its late update";
  EXPECT_EQ(historyOf(*chat)[1].content(), "P") << "the late update and finish are dropped";
  chat->shutdown();
}

// An engine that never becomes ready, exits, is killed mid-answer or breaks its link: the answer in
// progress ends failed with what happened (the manual clock never moves unless the case says so,
// so nothing waits out a timeout), the chat service lets that engine go, and the next question is
// answered by a new one.
TEST_F(EngineRoadTest, AnEngineThatFailsEndsTheAnswerWithWhatHappenedAndTheNextQuestionGetsANewOne) {
  struct Case {
    const char* name;
    JSON script;
    std::string shown;  // what the failed answer shows, after its text so far
    bool killMidAnswer = false;
    bool neverReady = false;
  };
  // The limit in the last text, 67108864 bytes, is 64 MiB. In the killed case "P" had already
  // arrived, so the reason is set below it after a blank line; the other cases fail before any
  // text and show the reason alone.
  const std::vector<Case> cases = {
      {"never ready",
       {{"neverReady", true}},
       "The chat engine answered \"initialize\" but did not report that it was ready within 30000 ms.",
       false,
       true},
      {"exits on the question",
       {{"rules", {{{"method", "TARVIX_PLUS_CHAT_QUERY"}, {"exit", 3}}}}},
       "The chat engine exited with status 3."},
      {"killed mid-answer",
       {{"pieces", {"P", "PQ", "PQR"}}, {"pieceDelayMs", 400}},
       "P\n\nThe chat engine was ended by signal 9 (Killed).",
       true},
      {"a lying length",
       {{"rules",
         {{{"method", "TARVIX_PLUS_CHAT_QUERY"}, {"rawBytes", "Content-Length: 99999999999\r\n\r\n"}}}}},
       "The chat engine sent a Content-Length of 99999999999 bytes, above the limit of 67108864: the link is "
       "broken."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto clock = std::make_shared<ManualClock>();
    // Installed before the chat service is made, so that the service and its engine start under
    // the manual clock. Each case gets a fresh one.
    ScopedClock scoped{clock};
    auto chat = makeChat(test.script);
    // The fixture's count runs on through the cases, so each case compares with its own starting
    // value.
    const auto before = enginesMade();
    ask(*chat);
    const pid_t enginePID = lastEngine() ? lastEngine()->server()->processID() : -1;
    // Must hold before any signal is sent: kill() with -1 addresses every process the test may
    // signal, not one engine.
    ASSERT_GT(enginePID, 0);
    if (test.neverReady) {
      // The clock moves only after the engine has logged this step of its start. The 30 seconds
      // are the 30000 ms named in the expected text.
      ASSERT_TRUE(until([&] { return files.received("(user detail answered)"); }));
      clock->advance(std::chrono::seconds(30));
    }
    if (test.killMidAnswer) {
      // Kills in the 400 ms gap before "PQ", so the text to be kept is exactly "P".
      ASSERT_TRUE(until([&] { return historyOf(*chat)[1].content() == std::optional<std::string>("P"); }));
      ASSERT_EQ(::kill(enginePID, SIGKILL), 0);
    }
    ASSERT_TRUE(testing::replyEnded(*chat));
    auto history = historyOf(*chat);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[1].status(), Status::failed);
    // Two reports may race (the failed query, the stopped engine); the first one ends the answer.
    const auto shown = history[1].content().value_or("");
    if (test.killMidAnswer || test.neverReady) {
      EXPECT_EQ(shown, test.shown);
    } else {
      EXPECT_TRUE(shown == test.shown ||
                  shown.starts_with("The chat engine stopped running before it answered"))
          << shown;
    }
    // Signal 0 sends nothing and only asks whether the process exists. An exited process that has
    // not been reaped still exists, so this waits for the reaping as well.
    EXPECT_TRUE(until([&] { return ::kill(enginePID, 0) != 0; })) << "the failed engine was left running";

    files.writeScript(JSON{{"pieces", {"fine"}}});
    ask(*chat);
    ASSERT_TRUE(testing::replyEnded(*chat));
    history = historyOf(*chat);
    // The failed question and answer stay in the history, so the new answer is entry 3.
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[3].content(), "fine");
    EXPECT_EQ(history[3].status(), Status::success);
    // One for the engine that failed and one for its replacement.
    EXPECT_EQ(enginesMade(), before + 1 + 1) << "the next question started a new engine";
    chat->shutdown();
  }
}

// An engine that exits between questions: nothing is in progress to end, the chat service lets it go
// all the same, and the next question starts a new engine instead of talking to the dead one.
TEST_F(EngineRoadTest, AnEngineThatExitsBetweenQuestionsIsReplacedByTheNextOne) {
  auto chat = makeChat({{"pieces", {"first"}}});
  ask(*chat);
  ASSERT_TRUE(testing::replyEnded(*chat));
  // The engine is kept after a finished answer, so it can still be asked for its process here.
  const pid_t first = lastEngine()->server()->processID();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The weak pointer expires once the service has dropped the engine. Asking earlier could still
  // reach the dead one.
  ASSERT_TRUE(until([&] { return lastEngine() == nullptr; })) << "the dead engine was kept";

  files.writeScript(JSON{{"pieces", {"second"}}});
  ask(*chat);
  ASSERT_TRUE(testing::replyEnded(*chat));
  const auto history = historyOf(*chat);
  ASSERT_EQ(history.size(), 4u);
  EXPECT_EQ(history[1].content(), "first");
  // The engine's later death must not reach back into an answer that had already succeeded.
  EXPECT_EQ(history[1].status(), Status::success);
  EXPECT_EQ(history[3].content(), "second");
  EXPECT_EQ(history[3].status(), Status::success);
  EXPECT_EQ(enginesMade(), 2u);
  chat->shutdown();
}

}  // namespace
}  // namespace tarvix
