// The engine road against the stand-in chat engine (Peers/ChatEngine) in a "bin" bundle of the
// test's own and Peers/MakerService for the generated-code report: what the engine's updates, fail
// and finish notices make of the answer, the report's id, a refused permission, and no editor.
#include "ChatServiceTestSupport.h"
#include "EngineTestSupport.h"
#include "Foundation/Bundle.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using Status = ChatMessage::MessageStatus;
using testing::historyOf;
using testing::onChat;
using testing::until;

class Account final : public UserService {
 public:
  std::string getXcodeVersion() override { return "Xcode 15.2"; }
};

class EngineRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    testing::layOutChatEngine(environment.bundles().resourceBundle());
    fs::create_directories(workspace);
  }

  /// A chat service whose engine follows `script`; with `editor` false no editor is focused.
  std::shared_ptr<ChatService> makeChat(const JSON& script, bool editor = true) {
    files.writeScript(script);
    std::optional<EditorInformation> information;
    if (editor) {
      information.emplace();
      information->documentURL = fileURL(workspace / "a.swift", false);
      information->projectRootURL = fileURL(workspace, true);
      information->language = CodeLanguage::fromRawValue("swift");
    }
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
           return engine;
         }});
  }
  void ask(ChatService& chat) {
    onChat(chat.sendPluginMessage("question", "echo", std::string("chat"), {}, std::nullopt));
  }

  testing::MakerServiceEnvironment environment;
  testing::EngineFiles files{environment.home()};
  fs::path workspace = environment.home() / "My App";
  Account account;
};

TEST_F(EngineRoadTest, TheEnginesNoticesMakeTheAnswer) {
  struct Case {
    const char* name;
    JSON script;
    std::optional<std::string> content;
    std::optional<std::vector<JSON>> contentChunk;
    Status status;
  };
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
  EXPECT_NE(answer->dump().find("failure"), std::string::npos) << answer->dump();
  chat->shutdown();
}

TEST_F(EngineRoadTest, WithoutAnEditorTheEngineIsNotReadyAndTheAnswerFails) {
  auto chat = makeChat(JSON::object(), false);
  EXPECT_THROW(ask(*chat), EngineError);
  const auto history = historyOf(*chat);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].status(), Status::failed);
  EXPECT_EQ(history[1].content(), "Tarvix Agent未准备好，请打开 Tarvix for Xcode 以完成环境配置！");
  EXPECT_FALSE(chat->isReceivingMessage.get());
  EXPECT_EQ(chat->currentStreamChatId(), "");
  EXPECT_THROW(ask(*chat), EngineError) << "the next question is taken";
}

}  // namespace
}  // namespace tarvix
