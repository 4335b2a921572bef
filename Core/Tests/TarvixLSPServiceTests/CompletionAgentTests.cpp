// The agent link against the stand-in completion agent (Peers/CompletionAgent), run as a child process.
#include "CommonTesting/TemporaryHome.h"
#include "JSONRPC/InitializingServer.h"
#include "TarvixLSPService/AgentRequests.h"
#include "TarvixLSPService/TarvixLocalProcessServer.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

using namespace std::chrono_literals;

namespace tarvix {
namespace {

using jsonrpc::JSONRPCError;

// Works with two layers over one child process. Tests send through link, which puts the initialize
// exchange ahead of their first message, and use server for what belongs to the process: its id,
// its termination and the recorded completion ids. What the agent really received is read back
// from its log file, so a test can also show that something was not sent.
class CompletionAgentTest : public ::testing::Test {
 protected:
  // Tests spawn their tasks on the main executor and wait through its runUntil, so it has to be
  // bound to the thread that runs the test.
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }
  // The link goes first because it was built on the server. The folder goes last, since the agent
  // was given paths to its log and script inside it.
  void TearDown() override {
    link.reset();
    server.reset();
    std::filesystem::remove_all(folder);
  }

  // The script steers the agent by rules, each naming a method and what to do on it; the default
  // empty object has none. The temporary stream is closed at the end of its statement, so the
  // script is fully written before the process starts.
  void launch(const JSON& script = JSON::object()) {
    std::ofstream(folder / "script.json") << script.dump();
    std::map<std::string, std::string> environment{
        {"TARVIX_AGENT_LOG", (folder / "agent.log").string()},
        {"TARVIX_AGENT_SCRIPT", (folder / "script.json").string()}};
    // TARVIX_COMPLETION_AGENT must be set for the test run and name the agent's executable.
    server = TarvixLocalProcessServer::launch(
        {std::getenv("TARVIX_COMPLETION_AGENT"), {}, environment, std::nullopt});
    link = jsonrpc::InitializingServer::make(server, [] {
      return JSON{{"processId", 1}, {"rootPath", "/w"}, {"rootUri", "/w"}, {"capabilities", JSON::object()}};
    });
  }

  // Reads the whole log again on each call, one JSON message per line in the order written. If the
  // file does not exist yet, the result is empty, which lets callers poll from the start.
  std::vector<JSON> received() const {
    std::vector<JSON> messages;
    std::ifstream log(folder / "agent.log");
    for (std::string line; std::getline(log, line);) messages.push_back(JSON::parse(line));
    return messages;
  }
  // A message without a method becomes an empty string and is not skipped, so positions match
  // those in received().
  std::vector<std::string> receivedMethods() const {
    std::vector<std::string> methods;
    for (const auto& message : received()) methods.push_back(message.value("method", ""));
    return methods;
  }
  // Counts from launch, not from this call, and is satisfied by more than count. A test that sends
  // the same method twice must therefore ask for the running total.
  bool waitUntilReceived(const std::string& method, std::size_t count = 1) {
    return MainExecutor::shared()->runUntil([&] {
      const auto methods = receivedMethods();
      return static_cast<std::size_t>(std::count(methods.begin(), methods.end(), method)) >= count;
    });
  }
  template <class T>
  static bool finished(const std::vector<TaskHandle<T>>& handles) {
    return std::all_of(handles.begin(), handles.end(), [](const auto& handle) { return handle.isDone(); });
  }
  // Meant for a handle that is already done, as callers wait for that first. Exceptions other than
  // JSONRPCError pass through. If the task succeeded, the failure is recorded and a placeholder
  // error returned, so the caller's remaining checks still run.
  template <class T>
  static JSONRPCError errorOf(const TaskHandle<T>& handle) {
    try {
      handle.wait();
    } catch (const JSONRPCError& error) {
      return error;
    }
    ADD_FAILURE() << "no JSONRPCError";
    return JSONRPCError::decodingFailed("none");
  }

  std::filesystem::path folder = testing::makeTemporaryDirectory("CompletionAgentTest");
  std::shared_ptr<TarvixLocalProcessServer> server;
  std::shared_ptr<jsonrpc::InitializingServer> link;
};

TarvixDoc document(std::string source, std::int64_t line, std::int64_t character) {
  return TarvixDoc{std::move(source), 4, 4, true, "/w/main.swift", "/w/main.swift", "/main.swift", "swift",
                   {line, character}, 0};
}

// The parameters are taken by value because a coroutine keeps its own copies across suspension,
// while a reference to a caller's temporary would dangle. The request is a local for the same
// reason: it lives until the reply is in.
Task<TarvixRequest::GetCompletionsCycling::Response> complete(std::shared_ptr<jsonrpc::Server> server,
                                                              TarvixDoc doc) {
  const TarvixRequest::GetCompletionsCycling completion{std::move(doc), {}};
  co_return co_await sendTarvixRequest(server, completion);
}

Task<JSON> request(std::shared_ptr<jsonrpc::Server> server, std::string method, JSON params) {
  co_return co_await server->sendRequest(std::move(method), std::move(params));
}

// A notification has no reply, so the end of this task does not show that the agent has read it.
// Tests that need to know look at the log or follow up with a request.
Task<void> notify(std::shared_ptr<jsonrpc::Server> server, std::string method, JSON params) {
  co_await server->sendNotification(std::move(method), std::move(params));
}

TEST_F(CompletionAgentTest, InitializeThenCompletionsComputedFromTheOpenDocuments) {
  launch();
  const std::string other = "func total(_ items: [Int]) -> Int {\n  return items.reduce(0, +)\n}\n";
  runOnMainUntilDone(notify(
      link, "textDocument/didOpen",
      JSON{{"textDocument",
            {{"uri", "file:///w/other.swift"}, {"languageId", "swift"}, {"version", 0}, {"text", other}}}}));
  const std::string source = "let a = 1\n    return items.re\n";
  auto reply = runOnMainUntilDone(complete(link, document(source, 1, 19)));
  EXPECT_EQ(reply.code, TarvixAgentStatusCode::Success);
  ASSERT_TRUE(reply.data.has_value());
  ASSERT_EQ(reply.data->size(), 1u);
  EXPECT_EQ(reply.data->at(0).completionText, "duce(0, +)");
  EXPECT_EQ(reply.data->at(0).range, (std::vector<std::int64_t>{2, 20, 2, 20}));
  EXPECT_EQ(receivedMethods(), (std::vector<std::string>{"initialize", "initialized", "textDocument/didOpen",
                                                         "getCompletions"}));

  // With no match the reply still carries data, as an empty list; the cursor is at the end of the
  // 13 characters.
  auto none = runOnMainUntilDone(complete(link, document("zzz_unmatched", 0, 13)));
  EXPECT_TRUE(none.data && none.data->empty());
}

TEST_F(CompletionAgentTest, CancelOngoingCompletionRequestsCancelsExactlyTheRecordedIds) {
  // Hold makes the agent withhold its answers until tarvix/release, so the three requests are
  // still open when the cancel is sent.
  launch(
      JSON{{"rules",
            {{{"method", "getCompletions"}, {"hold", true}}, {{"method", "initConfig"}, {"hold", true}}}}});
  std::vector<TaskHandle<TarvixRequest::GetCompletionsCycling::Response>> completions;
  for (int index = 0; index < 2; ++index)
    completions.push_back(spawn(MainExecutor::shared(), complete(link, document("x", 0, 1))));
  auto config = spawn(MainExecutor::shared(), request(link, "initConfig", JSON{{"ide", "xcode"}}));
  ASSERT_TRUE(waitUntilReceived("getCompletions", 2) && waitUntilReceived("initConfig"));
  // A second wait is needed because the agent having logged a request does not prove that the
  // client has recorded its id.
  ASSERT_TRUE(
      MainExecutor::shared()->runUntil([&] { return server->ongoingCompletionRequestIDs().size() == 2; }));
  // A copy, taken before the cancel empties the server's list, to compare with the ids that the
  // agent received.
  const auto recorded = server->ongoingCompletionRequestIDs();

  runOnMainUntilDone(server->cancelOngoingCompletionRequests());
  EXPECT_TRUE(server->ongoingCompletionRequestIDs().empty());
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return finished(completions); }));
  for (const auto& handle : completions)
    EXPECT_EQ(errorOf(handle).code(), jsonrpc::ErrorCode::requestCancelled);
  EXPECT_FALSE(config.isDone()) << "initConfig was not recorded, so not cancelled";

  std::vector<JSON> cancelled;
  for (const auto& message : received()) {
    if (message.value("method", "") == "$/cancelRequest") cancelled.push_back(message["params"]["id"]);
  }
  ASSERT_EQ(cancelled.size(), 2u);
  // Compared index by index, so the cancels must also go out in the order in which the ids were
  // recorded.
  for (std::size_t index = 0; index < 2; ++index)
    EXPECT_EQ(cancelled[index], jsonrpc::idToJSON(recorded[index]));

  runOnMainUntilDone(server->cancelOngoingCompletionRequests());  // an empty list sends nothing
  // Sent after the second cancel call. Once initConfig has been released and is done, the agent
  // has read past any further cancel, so the count of two below is final.
  runOnMainUntilDone(notify(link, "tarvix/release", nullptr));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return config.isDone(); }));
  const auto methods = receivedMethods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "$/cancelRequest"), 2);
}

TEST_F(CompletionAgentTest, CancelledCallerEndsAtOnceAndCancellingAGenerationTellsTheAgentNothing) {
  launch(JSON{{"rules", {{{"method", "generateStream"}, {"hold", true}}}}});
  auto generation = spawn(
      MainExecutor::shared(),
      request(link, "generateStream", TarvixRequest::GenerationStream{GenerationParam{}}.request().params));
  ASSERT_TRUE(waitUntilReceived("generateStream"));
  // Ends the caller's task only. The agent goes on holding the request, and the wait below throws
  // CancellationError and not a JSONRPCError.
  generation.cancel();
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return generation.isDone(); }));
  EXPECT_THROW(generation.wait(), CancellationError);

  runOnMainUntilDone(server->cancelOngoingCompletionRequests());  // no completion ids: sends nothing
  runOnMainUntilDone(
      request(link, "notifyShown", JSON{{"uuid", "u"}}));  // the agent has read everything before
  const auto methods = receivedMethods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "$/cancelRequest"), 0);
}

TEST_F(CompletionAgentTest, KillingTheAgentFailsEveryPendingRequestAtOnceAndLaterUseReportsItNotRunning) {
  auto clock = std::make_shared<ManualClock>();
  // In force before the launch, so that the 30 second timeout set below is measured on a clock
  // which this test does not advance. Requests that end anyway were ended by the agent's exit.
  ScopedClock scoped{clock};
  launch(JSON{{"rules", {{{"method", "getCompletions"}, {"hold", true}}}}});
  link->setDefaultTimeout(30s);
  bool terminated = false;
  server->setTerminationHandler([&] { terminated = true; });
  std::vector<TaskHandle<TarvixRequest::GetCompletionsCycling::Response>> pending;
  for (int index = 0; index < 3; ++index)
    pending.push_back(spawn(MainExecutor::shared(), complete(link, document("x", 0, 1))));
  ASSERT_TRUE(waitUntilReceived("getCompletions", 3));
  // The three ids must be recorded before the kill, because the last check expects exactly three
  // to remain.
  ASSERT_TRUE(
      MainExecutor::shared()->runUntil([&] { return server->ongoingCompletionRequestIDs().size() == 3; }));

  ::kill(server->processID(), SIGKILL);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return finished(pending); }));  // the clock never moved
  for (const auto& handle : pending) {
    const auto error = errorOf(handle);
    EXPECT_EQ(error.kind(), JSONRPCError::Kind::serverUnavailable);
    // The text names the method that was waiting. A request made after the exit gets a different
    // message, which names no method.
    EXPECT_STREQ(error.what(), "The completion agent stopped running before it answered \"getCompletions\".");
  }
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return terminated; }));
  EXPECT_EQ(server->wrappedServer(), nullptr);

  auto later = spawn(MainExecutor::shared(), request(link, "notifyShown", JSON{{"uuid", "u"}}));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return later.isDone(); }));
  EXPECT_STREQ(errorOf(later).what(), "The completion agent is not running.");

  // With the agent gone the call completes but does not clear the list, whereas with a live agent
  // it does.
  runOnMainUntilDone(server->cancelOngoingCompletionRequests());
  EXPECT_EQ(server->ongoingCompletionRequestIDs().size(), 3u) << "left in place after the exit";
}

// An agent that declares a length no message may have, and goes on running: its link is lost, so
// the client handles it as the agent's end, at once, not at the requests' timeouts.
TEST_F(CompletionAgentTest, ALyingLengthEndsTheLinkAndTheAgentAsAnExitWould) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped{clock};
  // On modify the agent writes the raw bytes in place of a framed reply. The declared 99999999999
  // bytes exceed the limit of 67108864, and no body follows.
  launch(JSON{{"rules",
               {{{"method", "getCompletions"}, {"hold", true}},
                {{"method", "modify"}, {"rawBytes", "Content-Length: 99999999999\r\n\r\n"}}}}});
  link->setDefaultTimeout(30s);
  bool terminated = false;
  server->setTerminationHandler([&] { terminated = true; });
  std::vector<TaskHandle<TarvixRequest::GetCompletionsCycling::Response>> pending;
  for (int index = 0; index < 2; ++index)
    pending.push_back(spawn(MainExecutor::shared(), complete(link, document("x", 0, 1))));
  ASSERT_TRUE(waitUntilReceived("getCompletions", 2));

  auto lying = spawn(MainExecutor::shared(), request(link, "modify", JSON::object()));
  // The held completions have to fail together with the request that provoked the bad header,
  // because they share the broken link.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return finished(pending) && lying.isDone(); }));
  const std::string broken =
      "The completion agent sent a Content-Length of 99999999999 bytes, above the limit of "
      "67108864: the link is broken.";
  for (const auto& handle : pending) {
    const auto error = errorOf(handle);
    // The kind is the same as for an exit, so callers need not tell the two apart; only the text
    // gives the cause.
    EXPECT_EQ(error.kind(), JSONRPCError::Kind::serverUnavailable);
    EXPECT_EQ(error.what(), broken);
  }
  EXPECT_EQ(errorOf(lying).what(), broken);
  EXPECT_EQ(clock->sleeperCount(), 0u) << "no timeout was waited out";
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return terminated; }));
  EXPECT_EQ(server->wrappedServer(), nullptr);
  // This agent does not exit by itself, so the client has to end it. That takes a moment, hence
  // the wait.
  EXPECT_TRUE(MainExecutor::shared()->runUntil([&] { return !server->isProcessRunning(); }))
      << "the agent whose link broke was left running";

  auto later = spawn(MainExecutor::shared(), request(link, "notifyShown", JSON{{"uuid", "u"}}));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return later.isDone(); }));
  EXPECT_STREQ(errorOf(later).what(), "The completion agent is not running.");
}

TEST_F(CompletionAgentTest, AScriptedCrashFailsTheRequest) {
  launch(JSON{{"rules", {{{"method", "computeRepoId"}, {"crash", true}}}}});
  auto repo = spawn(MainExecutor::shared(), request(link, "computeRepoId", JSON{{"rootPath", "/w"}}));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return repo.isDone(); }));
  EXPECT_EQ(errorOf(repo).kind(), JSONRPCError::Kind::serverUnavailable);
  // Checked without waiting: once the request has failed, the process must already count as
  // stopped.
  EXPECT_FALSE(server->isProcessRunning());
}

TEST_F(CompletionAgentTest, ScriptedErrorsAndRepliesThatDoNotDecode) {
  // The first rule gives a well-formed reply that lacks the data notifyShown requires, so the
  // fault is found while decoding. The second gives a JSON-RPC error, whose code and message must
  // reach the caller unchanged.
  launch(JSON{{"rules",
               {{{"method", "notifyShown"}, {"result", {{"code", 0}}}},
                {{"method", "getCompletions"}, {"error", {{"code", 1004}, {"message", "busy"}}}}}}});
  // The link is a parameter and not a capture: the lambda object is gone after this statement,
  // while a coroutine's parameters live on in its frame.
  auto shown = spawn(MainExecutor::shared(), [](std::shared_ptr<jsonrpc::Server> link) -> Task<void> {
    const TarvixRequest::NotifyShown shown{"u"};
    co_await sendTarvixRequest(link, shown);
  }(link));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return shown.isDone(); }));
  EXPECT_EQ(errorOf(shown).kind(), JSONRPCError::Kind::decodingFailed);

  auto busy = spawn(MainExecutor::shared(), complete(link, document("x", 0, 1)));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return busy.isDone(); }));
  EXPECT_EQ(errorOf(busy).code(), 1004);
  EXPECT_EQ(errorOf(busy).serverMessage(), "busy");
}

TEST_F(CompletionAgentTest, GenerationPiecesStreamToTheHandlerAfterTheReply) {
  launch();
  std::mutex mutex;
  std::vector<GenerationNotificationItem> items;
  // Set on the wrapped server, which exists only once launch has run. The items are guarded
  // because the handler may run on another thread than the test.
  server->wrappedServer()->setGenerateStreamHandler([&](const GenerationNotificationItem& item) {
    std::lock_guard lock(mutex);
    items.push_back(item);
  });
  GenerationParam param;
  param.requestId = "r1";
  param.query = "what is this";
  param.codelens = CodeLens{"repo", "main.swift", std::nullopt, ""};
  auto reply = runOnMainUntilDone(sendTarvixRequest(link, TarvixRequest::GenerationStream{param}));
  EXPECT_EQ(reply.code, TarvixAgentStatusCode::Success);
  // The reply only accepts the request; the pieces follow as notifications. The lock is taken anew
  // for each check, so the handler can add items in between, and the empty test must come before
  // back().
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] {
    std::lock_guard lock(mutex);
    return !items.empty() && items.back().status == GenerationNotificationStatus::done;
  }));
  std::lock_guard lock(mutex);
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items.front().status, GenerationNotificationStatus::data);
  EXPECT_EQ(items.front().requestId, "r1");
  // A piece is a text line: the prefix "data:" and then a GenerationItem as JSON. rfind with
  // position 0 tests for the prefix at the start only, and substr(5) skips its five characters.
  const auto line = items.front().data.value();
  ASSERT_EQ(line.rfind("data:", 0), 0u);
  EXPECT_EQ(decodeJSON<GenerationItem>(line.substr(5)).requestId, "r1");
}

}  // namespace
}  // namespace tarvix
