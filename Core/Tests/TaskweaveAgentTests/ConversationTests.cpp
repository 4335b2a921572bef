// Conversations end to end against Peers/MakerService, with the real rg in the bundle, a temporary
// project as the project root and a delegate that records every update.
#include "Account/UserService.h"
#include "CommonTesting/Eventually.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "Preferences/UserDefaultsStore.h"
#include "Taskweave/ClientImpl.h"
#include "Taskweave/Service.h"
#include "Taskweave/TaskweaveActor.h"
#include "Taskweave/TaskweaveDependencies.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tarvix::Taskweave {
namespace {

namespace fs = std::filesystem;
namespace paths = maker::taskweavePaths;
using tarvix::testing::eventually;

// Missing parent folders are made first, since an ofstream creates none. Opening truncates, so a
// test can rewrite a file at a new size, and binary mode keeps the byte count exact, which the
// 38000-byte limit test depends on.
void writeFile(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// These fixed values come back in the requests: "device-1" as the analysis's device and "Xcode
// 15.2" as the chat's ideVersion.
class FixedAccount : public UserService {
 public:
  std::string getXcodeVersion() override { return "Xcode 15.2"; }
  std::string getMACUDID() override { return "device-1"; }
};

// One delegate call, copied. The field text holds the delegate's error argument, which carries the
// answer on success and the failure message or the partial answer on failure.
struct Update {
  std::int64_t messageId = 0;
  std::string status;
  std::string text;
  std::optional<std::vector<JSON>> sections;
  std::optional<std::string> adoptUuid;
};

// The stream goes on reporting after startConversation has returned, while the test thread polls.
// Every access therefore takes the lock, and the readers return copies instead of references into
// the vector.
class RecordingDelegate : public TaskweaveServiceDelegate {
 public:
  void didUpdateConversation(std::int64_t messageId, const std::string& status, const std::string& error,
                             const std::optional<std::vector<JSON>>& sections,
                             const std::optional<std::string>& adoptUuid,
                             const std::shared_ptr<TaskweaveService>&) override {
    std::lock_guard lock(mutex_);
    updates_.push_back({messageId, status, error, sections, adoptUuid});
  }
  std::vector<Update> updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  // Empty until the first update arrives; finished() counts that as not finished.
  std::optional<Update> last() const {
    std::lock_guard lock(mutex_);
    if (updates_.empty()) return std::nullopt;
    return updates_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Update> updates_;
};

// The defaults make ask({}) a complete first question. Tests override fields with designated
// initializers, which must follow the declaration order, so moving a field here breaks those
// calls.
struct Question {
  std::string query = "where is fetchUserName defined";
  std::optional<std::string> repoId = "repo-1";
  std::int64_t messageId = 7;
  std::optional<std::int64_t> previousMessageId;
  std::optional<std::int64_t> conversationId;
  std::vector<KnowledgeList> contexts;
};

// Both parameters are taken by value so that they live in the coroutine's frame. A reference would
// dangle when the cancel test spawns start(service_, {}) and its temporary question is gone before
// the call resumes. The call itself runs on the actor's executor.
Task<std::shared_ptr<Conversation>> start(std::shared_ptr<Service> service, Question question) {
  auto call = runOn(TaskweaveActor::executor(),
                    service->startConversation(question.query, "", "Taskweave", std::nullopt, question.repoId,
                                               question.messageId, question.previousMessageId,
                                               question.conversationId, question.contexts, true));
  co_return co_await std::move(call);
}

Task<void> cancelAll(std::shared_ptr<Service> service) {
  auto call = runOn(TaskweaveActor::executor(), service->cancelConversations());
  co_await std::move(call);
}

// The id doubles as the name, so the expected JSON shows the same string in both.
KnowledgeList context(std::string id, ContextType type) {
  return KnowledgeList{.id = id, .name = id, .type = type};
}

// Member order matters: client_ takes the address of account_, and scope_ captures client_ while
// it is being constructed. Destruction runs the other way round, so the dependency override ends
// before the client and the account go.
class ConversationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test thread becomes the main thread first, because ask() and the cancel test run main
    // executor work from it.
    MainExecutor::shared()->bindToCurrentThread();
    set(*sharedUserDefaults(), std::string("ada"), &UserDefaultPreferenceKeys::username);
    // The canonical path is needed because tests compare it as text with the paths in requests,
    // and a temporary directory may be reached through a symbolic link.
    project_ = fs::canonical(tarvix::testing::makeTemporaryDirectory("ConversationProject"));
    writeFile(project_ / "src" / "App.m", "int main() {\n  return fetchUserName();\n}\n");
    environment.service().taskweave().setSearchFolder(project_);
    environment.bundles().placeSystemRipgrep();
    // The callbacks hold copies of the project path, so they don't depend on the fixture. The
    // delegate is set before any question is asked, so the first update is recorded too.
    service_ = Service::make(
        {.account = &account_,
         .projectRoot = [root = project_] { return std::optional<fs::path>(root); },
         .documentURL = [root = project_] { return std::optional<fs::path>(root / "src" / "App.m"); }});
    service_->setDelegate(delegate_);
  }
  // The service is released before its project folder disappears.
  void TearDown() override {
    service_.reset();
    fs::remove_all(project_);
  }

  // Returns once startConversation has completed, which can be before the answer has streamed;
  // tests that need the outcome wait on finished(). An error of the start is rethrown here, as the
  // refused analysis shows.
  std::shared_ptr<Conversation> ask(Question question) {
    return runOnMainUntilDone(start(service_, std::move(question)));
  }
  // Every POST to the path since SetUp, so a second question's request is at index 1.
  std::vector<maker::Request> sent(std::string_view path) const {
    return environment.server().requests("POST", path);
  }
  /// The chat stream's request arrives after `startConversation` has returned.
  maker::Request chatRequest(std::size_t index = 0) const {
    // A timeout here only records a failure and goes on; at() then throws instead of reading past
    // the end.
    EXPECT_TRUE(eventually([&] { return sent(paths::chatStream).size() > index; }));
    return sent(paths::chatStream).at(index);
  }
  // Any status but "inProgress" ends the wait, so a failed or canceled conversation is seen at
  // once instead of by timeout. Tests check the status afterwards.
  bool finished() const {
    auto last = delegate_->last();
    return last && last->status != "inProgress";
  }

  FixedAccount account_;
  std::shared_ptr<ClientImpl> client_ =
      std::make_shared<ClientImpl>(ClientImpl::Options{.account = &account_});
  // Registers a factory that hands out this one client, so the service talks through the
  // ClientImpl built with account_.
  DependencyScope scope_{[this](DependencyValues& values) {
    values.set<TaskweaveClientDependencyKey>(
        [client = client_] { return std::static_pointer_cast<Client>(client); });
  }};
  // Mutable so that the const helpers sent() and chatRequest() can reach the server.
  mutable tarvix::testing::MakerServiceEnvironment environment;
  fs::path project_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::shared_ptr<Service> service_;
};

TEST_F(ConversationTest, AQuestionRunsThroughAnalysisSearchAndTheAnswer) {
  auto conversation = ask({});
  // The question named no conversation, so 100 is the id the server gave it.
  EXPECT_EQ(conversation->conversationId, 100);
  ASSERT_TRUE(eventually([&] { return finished(); }));
  const auto last = *delegate_->last();
  EXPECT_EQ(last.status, "success");
  EXPECT_EQ(last.messageId, 7);
  EXPECT_FALSE(last.text.empty());

  // No context was asked for and there is no conversation id, so the repository "repo-1" is added
  // as the only context.
  const auto analysis = sent(paths::analyze).at(0).jsonBody();
  EXPECT_EQ(analysis["contexts"],
            (JSON::array({{{"id", "repo-1"}, {"name", "当前代码库"}, {"type", "REPO"}}})));
  EXPECT_EQ(analysis["device"], "device-1");
  EXPECT_EQ(analysis["slash"], "智能问答-V2");
  const auto search = sent(paths::search).at(0).jsonBody();
  EXPECT_EQ(search["needCodeSearch"], true);
  const auto chat = chatRequest().jsonBody();
  EXPECT_EQ(chat["ideVersion"], "Xcode 15.2");
  bool local = false;
  // An absolute path marks a chunk as found by the local search. Seeing App.m this way proves that
  // rg's results were sent along with the question.
  for (const auto& chunk : chat["codeChunks"])
    local = local || chunk["path"] == (project_ / "src" / "App.m").string();
  EXPECT_TRUE(local) << chat["codeChunks"].dump();

  // An ASSERT, because the lines below dereference the sections and index both of them.
  ASSERT_TRUE(last.sections && last.sections->size() == 2u);
  EXPECT_EQ((*last.sections)[0]["type"], "actionItems");
  EXPECT_EQ((*last.sections)[0]["done"], true);
  std::vector<std::string> tasks;
  for (const auto& task : (*last.sections)[0]["tasks"])
    tasks.push_back(task["taskType"].get<std::string>() + ":" + task["status"].get<std::string>());
  // The order is fixed: thought, search, answer. Later tests rely on it when they read tasks by
  // index.
  EXPECT_EQ(tasks, (std::vector<std::string>{"THOUGHT:SUCCEED", "SEARCH:SUCCEED", "ANSWER:SUCCEED"}));
  EXPECT_EQ((*last.sections)[0]["tasks"][0]["desc"], "解析您的目标");
  EXPECT_EQ((*last.sections)[1]["type"], "codeChunks");
  // The finished session is closed on the server.
  ASSERT_TRUE(eventually([&] { return !sent(paths::cancel).empty(); }));
}

TEST_F(ConversationTest, TheRepositoryContextComesOnlyWithoutAConversationUnlessAskedFor) {
  // With a conversation id given and no contexts, the analysis carries an empty array, although
  // repoId is still "repo-1".
  ask({.conversationId = 55});
  EXPECT_EQ(sent(paths::analyze).at(0).jsonBody()["contexts"], JSON::array());
  EXPECT_EQ(sent(paths::analyze).at(0).jsonBody()["conversationId"], 55);
  // Same conversation, but now a context with the id "repo" is passed: the repository entry
  // returns, placed after the caller's own context.
  ask({.messageId = 9, .conversationId = 55, .contexts = {context("repo", ContextType::folder)}});
  const auto analysis = sent(paths::analyze).at(1).jsonBody();
  // "repo" is a FOLDER context, so it also goes on as knowledge.
  EXPECT_EQ(analysis["contexts"],
            (JSON::array({{{"id", "repo"}, {"name", "repo"}, {"type", "FOLDER"}},
                          {{"id", "repo-1"}, {"name", "当前代码库"}, {"type", "REPO"}}})));
  EXPECT_EQ(sent(paths::search).at(1).jsonBody()["needCodeSearch"], true);
}

TEST_F(ConversationTest, WebKnowledgeAloneSkipsTheKeywordSearch) {
  // The only context is web knowledge. The server is still asked to search, but with
  // needCodeSearch false, and the repository is not added to it.
  ask({.query = "what is fetchUserName #x", .contexts = {context("web", ContextType::web)}});
  EXPECT_EQ(sent(paths::search).at(0).jsonBody()["needCodeSearch"], false);
  const auto chat = chatRequest().jsonBody();
  for (const auto& chunk : chat["codeChunks"])
    EXPECT_FALSE(chunk["path"].get<std::string>().starts_with("/tmp")) << chunk.dump();
}

TEST_F(ConversationTest, SmallFilesAreReadWholeAndLargerOnesSearched) {
  // 37999 letters and a line break make 38000 bytes, the largest size shown to be read whole. The
  // file then is the single chunk, and no search request is sent.
  writeFile(project_ / "small.txt", std::string(37999, 'a') + "\n");
  ask({.contexts = {context("/small.txt", ContextType::file)}});
  EXPECT_TRUE(sent(paths::search).empty());
  const auto chat = chatRequest().jsonBody();
  ASSERT_EQ(chat["codeChunks"].size(), 1u);
  EXPECT_EQ(chat["codeChunks"][0]["path"], "/small.txt");
  EXPECT_EQ(chat["codeChunks"][0]["content"].get<std::string>().size(), 38000u);

  // One byte more, 38001, and the file goes through the search instead.
  writeFile(project_ / "small.txt", std::string(38000, 'a') + "\n");
  ask({.messageId = 8, .contexts = {context("/small.txt", ContextType::file)}});
  // The count covers both questions, so one request means that only the second searched.
  ASSERT_EQ(sent(paths::search).size(), 1u);
  EXPECT_EQ(sent(paths::search).at(0).jsonBody()["needCodeSearch"], true);
}

TEST_F(ConversationTest, ServerChunksOutsideTheProjectNeverLeaveTheMachine) {
  const auto outside = project_.parent_path() / (project_.filename().string() + "-secret.txt");
  writeFile(outside, "secret\n");
  // The link's own path lies inside the project, so only resolving it shows that its target does
  // not.
  fs::create_symlink(outside, project_ / "src" / "leak.m");
  environment.server().route("POST", std::string(paths::search), [](const maker::Request& request) {
    // The ids are echoed from the request so that the reply belongs to this question. The end
    // column 6 spans the whole word "secret", so a chunk that was read would show it.
    const auto body = request.jsonBody();
    auto chunk = [](std::string path) {
      return JSON{{"repo", "r"},
                  {"path", path},
                  {"contentStart", {{"line", 0}, {"column", 0}, {"index", 0}}},
                  {"contentEnd", {{"line", 0}, {"column", 6}, {"index", 0}}},
                  {"codeChunkValid", true}};
    };
    // Four chunks: a relative climb out of the project, a link leading out, a climb behind a
    // leading slash, and App.m, which is allowed.
    JSON data = {{"conversationId", body["conversationId"]},
                 {"messageId", body["messageId"]},
                 {"codeChunks", JSON::array({chunk("../" + std::string("outside.txt")), chunk("/src/leak.m"),
                                             chunk("/../x"), chunk("/src/App.m")})}};
    return maker::Reply::json({{"code", 0}, {"data", data}, {"traceId", "t"}});
  });
  writeFile(project_.parent_path() / "outside.txt", "secret\n");
  ask({});
  // The raw body is searched rather than the parsed chunks, so the text or a path would be caught
  // in any field.
  const auto body = chatRequest().body;
  EXPECT_EQ(body.find("secret"), std::string::npos);
  EXPECT_EQ(body.find("outside.txt"), std::string::npos);
  EXPECT_EQ(body.find("leak.m"), std::string::npos);
  EXPECT_NE(body.find("/src/App.m"), std::string::npos);
  // TearDown removes only project_, so the two files beside it are removed here.
  fs::remove(project_.parent_path() / "outside.txt");
  fs::remove(outside);
}

TEST_F(ConversationTest, AStreamFailureKeepsTheTextSoFar) {
  // Builds one stream event with the given answer text; end appears both in the content and in its
  // detail.
  const auto event = [](std::string summary, bool end) {
    JSON value = {{"messageId", 1000},
                  {"conversationId", 100},
                  {"tasks", JSON::array()},
                  {"timestamp", 1},
                  {"cancelled", false},
                  {"mode", "m"},
                  {"content",
                   {{"messageId", 1000},
                    {"type", "t"},
                    {"append", false},
                    {"end", end},
                    {"mode", "m"},
                    {"interactionMode", "i"},
                    {"detail",
                     {{"summary", summary},
                      {"end", end},
                      {"data", JSON::array()},
                      {"knowledge", JSON::array()},
                      {"web", JSON::array()},
                      {"adoptionUuid", "adopt-1"}}}}}};
    return maker::eventStreamText(value.dump());
  };
  // The second piece is framed as a complete event but its JSON is broken, so the failure comes
  // from parsing, after one good event that did not end the answer.
  environment.service().taskweave().scriptStream({{event("half an answer", false), "data: {not json\n\n"}});
  ask({});
  ASSERT_TRUE(eventually([&] { return finished(); }));
  const auto last = *delegate_->last();
  EXPECT_EQ(last.status, "failed");
  // The text already received is reported, not a parser message, and the adoption id of the good
  // event is kept with it.
  EXPECT_EQ(last.text, "half an answer");
  EXPECT_EQ(last.adoptUuid, "adopt-1");
}

TEST_F(ConversationTest, ARefusedAnalysisFailsWithTheServersMessage) {
  environment.server().inject("POST", std::string(paths::analyze),
                              maker::Fault::withStatus(500, R"({"code": 4001, "message": "quota used up"})"));
  // The failure reaches both the caller, as an exception, and the delegate. The update is already
  // recorded when ask() throws, so no wait is needed before last().
  EXPECT_THROW(ask({}), AnalyzeError);
  const auto last = *delegate_->last();
  EXPECT_EQ(last.status, "failed");
  EXPECT_EQ(last.text, "quota used up");
  // Task 0 is the thought step, the one that the analysis belongs to.
  EXPECT_EQ(last.sections->at(0)["tasks"][0]["status"], "FAIL");
  EXPECT_TRUE(sent(paths::search).empty());
}

TEST_F(ConversationTest, AContinuationCarriesTheEarlierConversation) {
  ask({.messageId = 7});
  // Message 7 is known from the first question, so its conversation 100 is looked up and sent.
  ask({.messageId = 9, .previousMessageId = 7});
  EXPECT_EQ(sent(paths::analyze).at(1).jsonBody()["conversationId"], 100);
  // No conversation has message 12345. The question still runs, as a new one, and the id is left
  // out of the JSON rather than sent as null.
  ask({.messageId = 11, .previousMessageId = 12345});
  EXPECT_FALSE(sent(paths::analyze).at(2).jsonBody().contains("conversationId"));
}

TEST_F(ConversationTest, ACancelDuringAnalysisStopsTheConversation) {
  auto gate = environment.server().holdAnswers("POST", std::string(paths::analyze));
  // Spawned instead of asked, because ask() would block until the held answer arrives. From here
  // the test thread has to drive the main executor itself.
  auto handle = spawn(MainExecutor::shared(), start(service_, {}));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return !sent(paths::analyze).empty(); }));
  runOnMainUntilDone(cancelAll(service_));
  EXPECT_EQ(delegate_->last()->status, "canceled");
  // Counted before the answer is released, so an update caused by the late answer would show as a
  // difference.
  const auto updates = delegate_->updates().size();
  gate->release();
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return handle.isDone(); }));
  EXPECT_THROW(handle.wait(), CancellationError);
  EXPECT_TRUE(sent(paths::search).empty());
  // The analysis was never answered before the cancel, so no cancel request goes to the server,
  // unlike the streaming case below.
  EXPECT_TRUE(sent(paths::cancel).empty());
  EXPECT_EQ(delegate_->updates().size(), updates);
  EXPECT_TRUE(service_->generatedConversations().empty());
}

TEST_F(ConversationTest, CancellingAStreamingConversationSendsTheCancel) {
  // The stream sends nothing and stays open, so the conversation cannot finish before the cancel.
  environment.service().taskweave().scriptStream({{}, maker::StreamScript::End::stayOpen});
  ask({});
  runOnMainUntilDone(cancelAll(service_));
  ASSERT_TRUE(eventually([&] { return !sent(paths::cancel).empty(); }));
  const auto cancel = sent(paths::cancel).at(0);
  // The id may travel in the body or in the query, so both are searched. It is the server's
  // message id 1000, not the caller's 7.
  EXPECT_NE((cancel.body + cancel.query).find("1000"), std::string::npos);
  const auto last = *delegate_->last();
  EXPECT_EQ(last.status, "canceled");
  // Task 2 is the answer; with no text received it never left its initial status.
  EXPECT_EQ(last.sections->at(0)["tasks"][2]["status"], "INIT");
}

TEST(SplitKeywordResults, TakesTheTopThreeFromLongKeywordsFirst) {
  auto chunks = [](std::string name) {
    CodeChunk first;
    first.path = name + "-1";
    CodeChunk second;
    second.path = name + "-2";
    return std::vector<CodeChunk>{first, second};
  };
  // The keywords are given out of order and have 8, 6, 4 and 7 letters. Sorted by length, the
  // chunks run 8-1, 8-2, 7-1, 7-2 and so on; the first three go to top, so the chunks of one
  // keyword can be split between the two lists.
  std::vector<KeywordSearchData> results = {
      {"abcdefgh", chunks("8")}, {"abcdef", chunks("6")}, {"abcd", chunks("4")}, {"abcdefg", chunks("7")}};
  std::vector<CodeChunk> top;
  std::vector<CodeChunk> rest;
  splitKeywordResults(results, top, rest);
  std::vector<std::string> topPaths;
  for (const auto& chunk : top) topPaths.push_back(chunk.path);
  std::vector<std::string> restPaths;
  for (const auto& chunk : rest) restPaths.push_back(chunk.path);
  EXPECT_EQ(topPaths, (std::vector<std::string>{"8-1", "8-2", "7-1"}));
  EXPECT_EQ(restPaths, (std::vector<std::string>{"7-2", "6-1", "6-2", "4-1", "4-2"}));
}

}  // namespace
}  // namespace tarvix::Taskweave
