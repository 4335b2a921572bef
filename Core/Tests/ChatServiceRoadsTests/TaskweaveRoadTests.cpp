// The Taskweave road through the agent's service against Peers/MakerService with the real rg: the
// numbering of a question, resends, the reports that end or fail the reply, adopted ids, stale
// reports, the order of many reports from several threads, and a conversation that cannot start.
#include "Account/UserService.h"
#include "ChatServiceTestSupport.h"
#include "CommonTesting/Eventually.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "Preferences/UserDefaultsStore.h"
#include "TaskweaveDependencies.h"

#include <fstream>
#include <thread>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
namespace paths = maker::taskweavePaths;
using Status = ChatMessage::MessageStatus;
using testing::historyOf;
using testing::onChat;
using testing::until;

// Sends questions through ChatService::sendTaskweaveMessage to a local peer server and follows the
// answer in the chat's history. Reports reach the answer either from the server's stream or
// straight from the test through didUpdateConversation; a test that makes its own first scripts an
// empty stream that stays open, so that nothing else touches the answer. Reports may be applied
// after the call returns, so the tests poll before they assert. Account supplies the device data,
// and its flag makes a conversation fail before it starts.
class Account : public UserService {
 public:
  std::atomic<bool> deviceFails{false};
  std::string getXcodeVersion() override { return "Xcode 15.2"; }
  std::string getMACUDID() override {
    if (deviceFails) throw std::runtime_error("no network hardware");
    return "device-1";
  }
};

class TaskweaveRoadTest : public ::testing::Test {
 protected:
  // The main executor is bound to the test's thread first, and the chat is made last, once the
  // user name, the project file, the search folder and rg are in place.
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    set(*sharedUserDefaults(), std::string("ada"), &UserDefaultPreferenceKeys::username);
    fs::create_directories(project / "src");
    std::ofstream(project / "src" / "App.m") << "int main() {\n  return fetchUserName();\n}\n";
    environment.service().taskweave().setSearchFolder(project);
    environment.bundles().placeSystemRipgrep();
    chat = ChatService::make({.agentClient = {},
                              .editorInformation = [] { return std::optional<EditorInformation>(); },
                              .makeEngineService = {}});
  }
  void TearDown() override { chat.reset(); }

  // Passing a message from the history resends that question; without one a new question is added.
  // What the send throws comes out here, which the cannot-start test relies on.
  void ask(std::string question, std::optional<ChatMessage> message = {}) {
    onChat(chat->sendTaskweaveMessage(std::move(question), "Taskweave", std::nullopt, {}, std::move(message),
                                      false));
  }
  std::vector<maker::Request> sent(std::string_view path) {
    return environment.server().requests("POST", path);
  }
  // Plays the conversation's part by calling the service directly. The messageId is the intId of
  // the answer, not of the question: 2 after the first question, 4 after the second.
  void report(std::int64_t messageId, const std::string& status, const std::string& text,
              std::optional<std::string> adoptUuid = {}) {
    chat->didUpdateConversation(messageId, status, text, std::nullopt, std::move(adoptUuid), nullptr);
  }
  /// Waits until the conversation satisfies `done`.
  bool settles(const std::function<bool(const std::vector<ChatMessage>&)>& done) {
    return tarvix::testing::eventually([&] { return done(historyOf(*chat)); });
  }

  // Declaration order matters from here on: the client is given the account's address, the project
  // path comes from the environment's home, and the scope's initializer uses client, account and
  // project. Destruction runs the other way, so the scope ends before what it was built from.
  Account account;
  std::shared_ptr<Taskweave::ClientImpl> client =
      std::make_shared<Taskweave::ClientImpl>(Taskweave::ClientImpl::Options{.account = &account});
  mutable tarvix::testing::MakerServiceEnvironment environment;
  fs::path project = environment.home() / "Project";
  DependencyScope scope{testing::taskweaveDependencies(client, &account, project)};
  std::shared_ptr<ChatService> chat;
};

TEST_F(TaskweaveRoadTest, AFirstQuestionIsNumberedOneAndTwoAndItsSuccessEndsTheReply) {
  ask("where is fetchUserName defined");
  auto history = historyOf(*chat);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].intId, 1);
  EXPECT_EQ(history[0].type, ChatMessage::MessageType::thirdParty);
  EXPECT_EQ(history[1].intId, 2);
  EXPECT_EQ(history[1].replyTo, 1);
  EXPECT_EQ(history[1].chatId, chat->currentStreamChatId());
  const auto analysis = sent(paths::analyze).at(0).jsonBody();
  EXPECT_FALSE(analysis.contains("conversationId")) << "no earlier conversation";

  ASSERT_TRUE(testing::replyEnded(*chat));  // the conversation's reports reach the answer, intId 2
  history = historyOf(*chat);
  EXPECT_EQ(history[1].status(), Status::success);
  EXPECT_FALSE(history[1].content().value_or("").empty());
  ASSERT_TRUE(history[1].dynamicSections);
  EXPECT_EQ(history[1].conversationId, 100) << "the started conversation's id";
  EXPECT_EQ(chat->currentStreamChatId(), "");

  // The resent question replaces itself; its new answer follows the last entry.
  ask(*history[0].content(), history[0]);
  ASSERT_TRUE(testing::replyEnded(*chat));
  history = historyOf(*chat);
  ASSERT_EQ(history.size(), 3u);
  // Numbers are not filled in: the resend takes the new answer to 4, not 3, while the question
  // keeps 1 and so replyTo stays 1.
  EXPECT_EQ(history[2].intId, 4);
  EXPECT_EQ(history[2].replyTo, 1);
  EXPECT_EQ(sent(paths::analyze).at(1).jsonBody().value("conversationId", 0), 100)
      << "the answer's conversation";
}

TEST_F(TaskweaveRoadTest, ReportsFailUnknownStatusesAdoptIdsAndDropAnEarlierReplysOnes) {
  // The stream sends nothing and does not end by itself, so only the reports made below change the
  // answer.
  environment.service().taskweave().scriptStream({.pieces = {}, .end = maker::StreamScript::End::stayOpen});
  ask("q");
  const auto replyId = chat->currentStreamChatId();
  const std::string oldId = historyOf(*chat)[1].id;
  report(2, "inProgress", "partial", "adopted-1");
  ASSERT_TRUE(settles(
      [](const auto& history) { return history[1].content() == std::optional<std::string>("partial"); }));
  auto history = historyOf(*chat);
  EXPECT_EQ(history[1].id, "adopted-1");
  EXPECT_EQ(history[1].content(), "partial");
  runOnMainUntilDone(chat->deleteMessage(oldId));
  EXPECT_EQ(historyOf(*chat).size(), 2u) << "the old id is gone";

  // The text of a report with an unknown status is still taken, and it replaces the earlier text:
  // "odd", not "partialodd".
  report(2, "thinking", "odd");
  ASSERT_TRUE(
      settles([](const auto& history) { return history[1].content() == std::optional<std::string>("odd"); }));
  history = historyOf(*chat);
  EXPECT_EQ(history[1].status(), Status::failed) << "an unknown status fails the answer";
  EXPECT_FALSE(chat->isReceivingMessage.get());
  EXPECT_EQ(chat->currentStreamChatId(), "");
  EXPECT_NE(replyId, "");

  // A new reply is current: reports for the first answer are dropped.
  environment.service().taskweave().scriptStream({.pieces = {}, .end = maker::StreamScript::End::stayOpen});
  ask("second");
  // The second question and answer are 3 and 4, so 2 names the failed answer. Reports apply in
  // call order: once "mine" is visible this one has been handled, and an unchanged "odd" shows
  // that it was dropped and not just late.
  report(2, "success", "late");
  report(4, "inProgress", "mine");  // applied after the dropped one
  ASSERT_TRUE(settles(
      [](const auto& history) { return history[3].content() == std::optional<std::string>("mine"); }));
  history = historyOf(*chat);
  EXPECT_EQ(history[1].content(), "odd");
  EXPECT_EQ(history[3].content(), "mine");
  onChat(chat->stopReceivingMessage());
}

TEST_F(TaskweaveRoadTest, ManyReportsFromTwoThreadsApplyInCallOrder) {
  environment.service().taskweave().scriptStream({.pieces = {}, .end = maker::StreamScript::End::stayOpen});
  ask("q");
  std::atomic<int> changes{0};
  auto subscription = chat->objectWillChange.subscribe(nullptr, [&](const WillChange&) { ++changes; });
  std::mutex order;
  int next = 0;
  auto reporter = [&] {
    for (int index = 0; index < 500; ++index) {
      // Holding the lock over both the increment and the report keeps them together; with the
      // increment alone inside, the other thread could report 8 before this one reports 7.
      std::lock_guard lock(order);  // the calls' order is the counter's
      report(2, "inProgress", std::to_string(++next));
    }
  };
  std::thread first(reporter);
  std::thread second(reporter);
  first.join();
  second.join();
  // Made after both joins, so it is the last of 2 x 500 + 1 = 1001 reports; the answer's text must
  // then be "final" and not one of the numbers.
  report(2, "success", "final");
  // Every report fires one change of the conversation; the last one also ends the reply.
  ASSERT_TRUE(tarvix::testing::eventually([&] { return changes >= 1001; }, std::chrono::seconds(60)));
  ASSERT_TRUE(testing::replyEnded(*chat));
  const auto history = historyOf(*chat);
  EXPECT_EQ(history[1].content(), "final");
  EXPECT_EQ(history[1].status(), Status::success);
  EXPECT_FALSE(chat->isReceivingMessage.get());
}

TEST_F(TaskweaveRoadTest, AConversationThatCannotStartFailsTheAnswerAndTheNextQuestionIsTaken) {
  account.deviceFails = true;
  // The account's exception passes through the send to the caller, and its text also becomes the
  // content of the failed answer, checked below.
  EXPECT_THROW(ask("q"), std::runtime_error);
  auto history = historyOf(*chat);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].status(), Status::failed);
  EXPECT_EQ(history[1].content(), "no network hardware");
  EXPECT_FALSE(chat->isReceivingMessage.get());
  EXPECT_EQ(chat->currentStreamChatId(), "");

  account.deviceFails = false;
  EXPECT_NO_THROW(ask("again"));
  ASSERT_TRUE(testing::replyEnded(*chat));
  EXPECT_EQ(historyOf(*chat)[3].status(), Status::success);
}

TEST_F(TaskweaveRoadTest, AStopCancelsTheConversationEvenInAnalysis) {
  std::atomic<bool> entered{false};
  std::atomic<bool> released{false};
  // The handler holds the analysis request until "released" is set or the wait runs out, which
  // gives the stop a moment when the conversation is known to be in analysis.
  environment.server().route("POST", std::string(paths::analyze), [&](const maker::Request&) {
    entered = true;
    tarvix::testing::eventually([&] { return released.load(); });
    return maker::Reply::json({{"code", 500}, {"message", "late"}});
  });
  // Spawned instead of awaited, because the send does not finish while the analysis is held, and
  // the test has to go on to stop it.
  auto sending = spawn(MainExecutor::shared(), testing::onChatActor(chat->sendTaskweaveMessage(
                                                   "q", "Taskweave", std::nullopt, {}, std::nullopt, false)));
  ASSERT_TRUE(until([&] { return entered.load(); }));
  onChat(chat->stopReceivingMessage());
  EXPECT_FALSE(chat->isReceivingMessage.get());
  EXPECT_EQ(chat->currentStreamChatId(), "");
  ASSERT_TRUE(settles([](const auto& history) { return history[1].status() == Status::canceled; }));

  // Only now does the server answer, with an error; a conversation that still listened could turn
  // the canceled answer into a failed one.
  released = true;
  ASSERT_TRUE(until([&] { return sending.isDone(); }));
  EXPECT_ANY_THROW(sending.wait()) << "the stopped conversation did not go on";
  const auto history = historyOf(*chat);
  EXPECT_EQ(history[1].status(), Status::canceled) << "nothing changes after the stop";
  EXPECT_FALSE(chat->isReceivingMessage.get());
}

}  // namespace
}  // namespace tarvix
