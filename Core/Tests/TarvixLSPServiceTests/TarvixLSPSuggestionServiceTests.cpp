// The agent client against the stand-in agent (Peers/CompletionAgent) and Peers/MakerService, with a
// temporary HOME: completions (superseded requests, the 300 ms floor on the manual clock, the answer's
// conversion), the reports with their telemetry, the document and workspace notifications, and the
// chat operations (the generation stream, feedback, repository and index).
#include "TarvixLSPService/TarvixLSPSuggestionService.h"

#include "Preferences/UserDefaultsStore.h"
#include "TarvixLSPServiceTesting/AgentTestEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace tarvix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using jsonrpc::JSONRPCError;

// The range is a vector of free length, so a test can also build an entry with too few numbers.
JSON item(const std::string& uuid, const std::string& text, std::vector<std::int64_t> range) {
  return JSON{
      {"uuid", uuid}, {"completionText", text}, {"range", range}, {"uri", "file:///x"}, {"resultType", 0}};
}

// Takes the settings by value and adds the method to that copy, so a rule reads as a method
// followed by what the agent does with it.
JSON rule(const std::string& method, JSON settings) {
  settings["method"] = method;
  return settings;
}

// The order of rules counts: a rule marked `once` serves a single request, after which a later
// rule for the same method, or the agent's own answer, takes over.
JSON script(std::vector<JSON> rules) {
  return JSON{{"rules", rules}};
}

/// Polls, on the test's thread and without driving the main executor, until `done` holds.
bool waitWithoutMain(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  // Real time, not the manual clock, so the wait ends even in a test that has stopped the clock.
  // The condition is checked before the deadline, so one that already holds succeeds with any
  // timeout.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Returns null when the call succeeded. The exception_ptr keeps the exception alive after the
// catch block, so the caller can rethrow it and look at its type.
template <class T>
std::exception_ptr failureOf(const TaskHandle<T>& handle) {
  try {
    handle.wait();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// False covers both success and an exception of another type. Error is named by the caller and T
// is deduced from the handle. The tests call it once the handle is done.
template <class Error, class T>
bool failsWith(const TaskHandle<T>& handle) {
  try {
    handle.wait();
  } catch (const Error&) {
    return true;
  } catch (...) {
  }
  return false;
}

class TarvixLSPSuggestionServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    environment.installAgent();
    fs::create_directories(root);
  }
  void TearDown() override { release(); }

  /// Starts the client and waits until its start-up configuration is through.
  void start(const JSON& agentScript = JSON::object()) {
    // The script has to be in place before make, which starts the agent and its handshake.
    environment.setAgentScript(agentScript);
    client = TarvixLSPSuggestionService::make(root);
    ASSERT_TRUE(environment.waitForAgentMethod("updateConfig"));
    // updateConfig having reached the agent does not mean its reply is back. Waiting for zero open
    // requests lets later tests read pendingRequests() as a count of their own requests.
    ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return pendingRequests() == 0; }));
  }
  void release() {
    // As the only thing left that can see the client, the weak pointer tells when running tasks
    // have dropped it too. It is expired at once if no client was started.
    std::weak_ptr<TarvixLSPSuggestionService> weak = client;
    client.reset();
    MainExecutor::shared()->runUntil([&] { return weak.expired(); });
  }
  // Needs a client. Without a connection there is nothing to wait for, so the count is 0.
  std::size_t pendingRequests() const {
    auto connection = client->localProcessServer()->wrappedServer();
    return connection ? connection->internalServer()->pendingRequestCount() : 0;
  }

  // Fixes the arguments most tests don't care about: 4 is the tab size, 2 the indent size, and the
  // false after them says that the file is not indented with tabs.
  Task<std::vector<CodeSuggestion>> complete(fs::path file, bool skipWhitespaceOnly = true,
                                             CursorPosition cursor = {7, 3}) {
    return client->getCompletions(std::move(file), "let value = 1\n", cursor, "let", 4, 2, false,
                                  skipWhitespaceOnly, {});
  }
  // Not the release() that drops the client: this one tells the agent to answer the requests its
  // `hold` rules kept back. The server is taken by value, so the coroutine keeps it alive while it
  // is suspended.
  Task<void> release(std::shared_ptr<jsonrpc::Server> server) {
    co_await server->sendNotification("tarvix/release", JSON::object());
  }
  void releaseHeldReplies() { runOnMainUntilDone(release(client->server())); }

  /// The agent's messages after the start-up configuration.
  std::vector<JSON> laterMessages() const {
    auto messages = environment.agentMessages();
    // The four are initialize, initialized, initConfig and updateConfig. Erasing them is valid
    // only after start() has seen updateConfig, otherwise there may be fewer than four.
    messages.erase(messages.begin(), messages.begin() + 4);
    return messages;
  }
  std::vector<std::string> laterMethods() const {
    std::vector<std::string> methods;
    // An entry without a method becomes an empty string and is not skipped, so positions here
    // match those in laterMessages().
    for (const auto& message : laterMessages()) methods.push_back(message.value("method", ""));
    return methods;
  }
  JSON lastParams(const std::string& method) const {
    const auto messages = environment.agentMessages(method);
    return messages.empty() ? JSON() : messages.back().value("params", JSON());
  }

  testing::AgentTestEnvironment environment;
  fs::path root = environment.home() / "Projects" / "App";
  fs::path file = root / "Sources" / "main.m";
  std::shared_ptr<TarvixLSPSuggestionService> client;
};

// MARK: Completions

TEST_F(TarvixLSPSuggestionServiceTest, ASecondRequestSupersedesTheFirstAlsoAtTheAgent) {
  // The first request is held without an answer, so it can end only by being superseded; the
  // second finds the held rule used up and gets its suggestion.
  start(script(
      {rule("getCompletions", {{"once", true}, {"hold", true}}),
       rule("getCompletions", {{"result", {{"code", 0}, {"data", {item("second", "x", {1, 1, 1, 1})}}}}})}));
  auto first = spawn(MainExecutor::shared(), complete(file));
  // The first request must be at the agent before the second starts. Otherwise it could be dropped
  // before it was sent, which is the case of the next test.
  ASSERT_TRUE(environment.waitForAgentMethod("getCompletions"));
  auto second = spawn(MainExecutor::shared(), complete(file));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return first.isDone() && second.isDone(); }));

  const auto failure = failureOf(first);
  ASSERT_TRUE(failure) << "the first call returns nothing";
  // Two endings are right, depending on which comes first: the local cancellation or the agent's
  // error reply to the cancelled request. An exception of any other type leaves the test and fails
  // it.
  try {
    std::rethrow_exception(failure);
  } catch (const CancellationError&) {
  } catch (const JSONRPCError& error) {
    EXPECT_EQ(error.kind(), JSONRPCError::Kind::serverError);
  }
  ASSERT_EQ(second.wait().size(), 1u);
  EXPECT_EQ(second.wait()[0].uuid, "second");

  const auto messages = laterMessages();
  ASSERT_EQ(laterMethods(),
            (std::vector<std::string>{"getCompletions", "$/cancelRequest", "getCompletions"}));
  // The cancellation names the id of the first request, and it goes out before the second request
  // does.
  EXPECT_EQ(messages[1]["params"], (JSON{{"id", messages[0]["id"]}}));
}

TEST_F(TarvixLSPSuggestionServiceTest, TwoCallsThatBothWaitForTheAgentSideCancellationSendOnlyTheNewer) {
  start(script(
      {rule("getCompletions", {{"result", {{"code", 0}, {"data", {item("only", "x", {1, 1, 1, 1})}}}}})}));
  // The agent-side cancellation runs on the main executor, which nobody drives yet: both calls stop
  // there, each with its task registered.
  const auto stoppedAtTheCancellation = [] {
    // An idle pool together with queued main-executor work means that the call has run as far as
    // it can. For the second call the queue is already filled by the first, so the idle pool is
    // what counts.
    return pendingWorkCount() == 0 && MainExecutor::shared()->hasPending();
  };
  // Spawned on the pool, because on the main executor the call would not even begin until somebody
  // drives it.
  auto first = spawn(sharedPool(), complete(file));
  ASSERT_TRUE(waitWithoutMain(stoppedAtTheCancellation));
  auto second = spawn(sharedPool(), complete(file));
  ASSERT_TRUE(waitWithoutMain(stoppedAtTheCancellation));
  // Only now does the main executor run. Both calls resume, and the first finds that a newer one
  // has taken its place before it has sent anything.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return first.isDone() && second.isDone(); }));

  EXPECT_TRUE(failsWith<CancellationError>(first));
  ASSERT_EQ(second.wait().size(), 1u);
  EXPECT_EQ(laterMethods(), (std::vector<std::string>{"getCompletions"})) << "the stale request never leaves";
}

TEST_F(TarvixLSPSuggestionServiceTest, AnswersAreHeldBackToThreeHundredMilliseconds) {
  auto clock = std::make_shared<ManualClock>();
  // Installed before start(), so the client measures its waiting time on the manual clock from the
  // beginning.
  ScopedClock scoped{clock};
  start(script({rule("getCompletions", {{"hold", true}})}));
  // The floor counts from the request: an answer after 50 ms is held for another 300 - 50 = 250
  // ms, while one after 400 ms is already past it and is passed on at once.
  for (const auto& [answerTime, heldBack] : {std::pair{50ms, 250ms}, std::pair{400ms, 0ms}}) {
    SCOPED_TRACE(answerTime.count());
    auto call = spawn(MainExecutor::shared(), complete(file));
    ASSERT_TRUE(environment.waitForAgentMethod("getCompletions", answerTime == 50ms ? 1 : 2));
    // Time moves while the agent still holds the request, so to the client the answer appears to
    // have taken exactly this long.
    clock->advance(answerTime);
    releaseHeldReplies();
    ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return pendingRequests() == 0; }));
    if (heldBack > 0ms) {
      // The clock may only move on once the call is asleep. Moved earlier, the step would count as
      // answer time and the check just below the limit would mean nothing.
      ASSERT_TRUE(clock->waitForSleepers(1));
      // 50 ms plus 249 ms is 299 ms, so the call must still be waiting; the last millisecond makes
      // it 300.
      clock->advance(heldBack - 1ms);
      MainExecutor::shared()->runPending();
      EXPECT_FALSE(call.isDone()) << "not before 300 ms";
      clock->advance(1ms);
    }
    ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return call.isDone(); }));
    EXPECT_NO_THROW(call.wait());
  }
  // Done here and not left to TearDown, because the scoped clock ends with the test body and the
  // client should be gone before that.
  release();
}

TEST_F(TarvixLSPSuggestionServiceTest, TheAnswerIsFilteredAndTurnedIntoSuggestions) {
  // One entry for each way to be dropped: ASCII blanks, empty text, blanks outside ASCII (a
  // no-break space and a line separator), and a range of two numbers where four are needed. Only "
  // x" has both visible text and a full range.
  const JSON answer{{"code", 0},
                    {"data",
                     {item("blank", "  \n\t", {1, 1, 1, 1}), item("empty", "", {1, 1, 1, 1}),
                      item("kept", " x", {3, 5, 3, 9}), item("unicode-blank", "\u00a0\u2028", {1, 1, 1, 1}),
                      item("unplaceable", "y", {1, 2})}}};
  start(script({rule("getCompletions", {{"result", answer}})}));

  const auto filtered = runOnMainUntilDone(complete(file, true, {7, 3}));
  ASSERT_EQ(filtered.size(), 1u);
  const CodeSuggestion& suggestion = filtered[0];
  EXPECT_EQ(suggestion.text, " x");
  EXPECT_EQ(suggestion.uuid, "kept");
  EXPECT_EQ(suggestion.range, CursorRange({2, 4}, {2, 8}));
  EXPECT_EQ(suggestion.position, (CursorPosition{7, 3})) << "the cursor passed in, not the range";
  EXPECT_EQ(suggestion.fileURL, "file://" + file.string());
  EXPECT_EQ(suggestion.cursorLeftCode, "let");

  std::vector<std::string> uuids;
  // Without the whitespace filter the three blank entries come through in the agent's order, but
  // the entry with the short range is still left out.
  for (const auto& all : runOnMainUntilDone(complete(file, false))) uuids.push_back(all.uuid);
  EXPECT_EQ(uuids, (std::vector<std::string>{"blank", "empty", "kept", "unicode-blank"}));
}

TEST_F(TarvixLSPSuggestionServiceTest, RepliesWithoutDataOrWithAnotherCodeStillAnswer) {
  // Each of the four calls uses up one rule: no data and empty data both give an empty list, a
  // code other than 0 does not discard the data, and only a JSON-RPC error makes the call throw.
  start(script(
      {rule("getCompletions", {{"once", true}, {"result", {{"code", 0}}}}),
       rule("getCompletions", {{"once", true}, {"result", {{"code", 0}, {"data", JSON::array()}}}}),
       rule("getCompletions",
            {{"once", true}, {"result", {{"code", 1004}, {"data", {item("busy", "z", {1, 1, 1, 2})}}}}}),
       rule("getCompletions", {{"error", {{"code", -32603}, {"message", "broken"}}}})}));
  EXPECT_TRUE(runOnMainUntilDone(complete(file)).empty());
  EXPECT_TRUE(runOnMainUntilDone(complete(file)).empty());
  EXPECT_EQ(runOnMainUntilDone(complete(file)).size(), 1u);
  EXPECT_THROW(runOnMainUntilDone(complete(file)), JSONRPCError);
}

TEST_F(TarvixLSPSuggestionServiceTest, TheDocumentCarriesItsPathsLanguageAndLayout) {
  start(script({rule("getCompletions", {{"result", {{"code", 0}}}})}));
  const TarvixNeighborSnippet snippet = TarvixNeighborSnippet::make("int neighbour;", "/Users/me/App/n.h");
  runOnMainUntilDone(
      client->getCompletions("/Users/me/App/a.m", "source", {1, 2}, "", 8, 4, true, true, {snippet}));
  const JSON params = lastParams("getCompletions");
  // The tab flag is turned round: true for tabs is sent as insertSpaces false. The file lies
  // outside the temporary project root, so relativePath is the full path, and uri is a plain path
  // here, unlike in the document notifications.
  EXPECT_EQ(params["doc"], (JSON{{"source", "source"},
                                 {"tabSize", 8},
                                 {"indentSize", 4},
                                 {"insertSpaces", false},
                                 {"path", "/Users/me/App/a.m"},
                                 {"uri", "/Users/me/App/a.m"},
                                 {"relativePath", "/Users/me/App/a.m"},
                                 {"languageId", "objective-c"},
                                 {"position", {{"line", 1}, {"character", 2}}},
                                 {"version", 0}}));
  EXPECT_EQ(params["neighborSnippets"], JSON::array({snippet.toJSON()}));

  struct Case {
    fs::path root;
    fs::path file;
    std::string relativePath;
    std::string languageId;
  };
  // The root is removed only at a folder boundary, so /Users/me/App does not match
  // /Users/me/AppKit. What remains keeps its leading slash, whether or not the root ends in one,
  // except under "/", where the slash is the root itself. An unknown extension serves as the
  // language id, and no extension gives plaintext.
  const std::vector<Case> cases = {
      {"/Users/me/App", "/Users/me/App/a.m", "/a.m", "objective-c"},
      {"/Users/me/App/", "/Users/me/App/Sources/main.swift", "/Sources/main.swift", "swift"},
      {"/Other", "/Users/me/App/a.m", "/Users/me/App/a.m", "objective-c"},
      {"/", "/Users/me/App/a.m", "Users/me/App/a.m", "objective-c"},
      {"/Users/me/App", "/Users/me/AppKit/x.m", "/Users/me/AppKit/x.m", "objective-c"},
      {"/Users/me/App", "/Users/me/App/notes.txt", "/notes.txt", "plaintext"},
      {"/Users/me/App", "/Users/me/App/Makefile", "/Makefile", "plaintext"},
      {"/Users/me/App", "/Users/me/App/data.xyz", "/data.xyz", "xyz"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.file.string() + " under " + each.root.string());
    // The root is changed on the running client, so one agent can serve all the cases.
    client->updateProjectRootURL(each.root);
    runOnMainUntilDone(client->getCompletions(each.file, "", {0, 0}, "", 4, 4, false, true, {}));
    const JSON doc = lastParams("getCompletions")["doc"];
    EXPECT_EQ(doc["relativePath"], each.relativePath);
    EXPECT_EQ(doc["languageId"], each.languageId);
  }
}

// MARK: Reports

TEST_F(TarvixLSPSuggestionServiceTest, AnAcceptedSuggestionIsRecordedAndSentEvenWhenTheAgentFails) {
  // The tracker is the process's own and takes its address from the first test that uses it: this
  // is the only test of this program that does.
  set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
  // The first report is refused and the second gets the agent's normal answer, so both log lines
  // checked at the end come from one run.
  start(
      script({rule("notifyAccepted", {{"once", true}, {"error", {{"code", -32603}, {"message", "down"}}}})}));
  CodeSuggestion swift{"a\nb\nc", "file:///Users/me/App/View.swift", {1, 0}, "uuid-swift", {}, ""};
  CodeSuggestion objectiveC{"one line", "file:///Users/me/App/a.m", {1, 0}, "uuid-oc", {}, ""};

  // Finishing without an exception is part of the test: the agent answers this one with an error,
  // and the call has to swallow it.
  runOnMainUntilDone(client->notifyAccepted(swift, std::nullopt));
  runOnMainUntilDone(client->notifyAccepted(objectiveC, std::string("one")));

  // With no accepted part given, generatedContent is left out of the params and not sent as null.
  EXPECT_EQ(environment.agentMessages("notifyAccepted").at(0)["params"], (JSON{{"uuid", "uuid-swift"}}));
  EXPECT_EQ(lastParams("notifyAccepted"), (JSON{{"uuid", "uuid-oc"}, {"generatedContent", "one"}}));
  // Flattens the batches, since the checks are about events and their order and not about how they
  // were grouped. It reads the service again on each call, so it can serve as a polling condition.
  auto sentEvents = [&] {
    std::vector<JSON> events;
    for (const auto& batch : environment.maker().service().telemetryBatches()) {
      for (const auto& event : batch) events.push_back(event);
    }
    return events;
  };
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return sentEvents().size() >= 2; }, 20s))
      << "each event leaves at once, without waiting for a batch";
  const auto events = sentEvents();
  EXPECT_EQ(events[0]["event"], "accept_sug_swift");
  // The line count of the suggestion sent as a string: "a\nb\nc" has two newlines and so three
  // lines.
  EXPECT_EQ(events[0]["reserve"], "3");
  EXPECT_EQ(events[0]["session_id"], "uuid-swift");
  EXPECT_FALSE(events[0].contains("result"));
  EXPECT_EQ(events[1]["event"], "accept_sug_oc");
  EXPECT_EQ(events[1]["reserve"], "1");

  const auto lines = environment.logLines();
  auto logged = [&](std::string_view text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.ends_with(text); });
  };
  // A refused report is logged as UnKnown. Matching the end of the line leaves out whatever the
  // log puts in front.
  EXPECT_TRUE(logged("Service: [notifyAccepted] UnKnown"));
  EXPECT_TRUE(logged("Service: [notifyAccepted] Success"));
}

TEST_F(TarvixLSPSuggestionServiceTest, ShownIsReportedAndLoggedRejectedAndTerminateSendNothing) {
  set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
  // The suggestion is reported twice: the first report meets the error and the second succeeds,
  // which gives the two log lines their order.
  start(script({rule("notifyShown", {{"once", true}, {"error", {{"code", -32603}, {"message", "down"}}}})}));
  const CodeSuggestion suggestion{"x", "file:///Users/me/App/View.swift", {1, 0}, "uuid-1", {}, ""};
  runOnMainUntilDone(client->notifyShown(suggestion));
  runOnMainUntilDone(client->notifyShown(suggestion));
  EXPECT_EQ(lastParams("notifyShown"), (JSON{{"uuid", "uuid-1"}}));
  // Taken after both reports, so that any message sent by the rejection or by terminate would show
  // as a higher count.
  const auto sent = environment.agentMessages().size();
  runOnMainUntilDone(client->notifyRejected({suggestion}));
  runOnMainUntilDone(client->terminate());
  EXPECT_EQ(environment.agentMessages().size(), sent);
  EXPECT_TRUE(client->localProcessServer()->isProcessRunning()) << "terminate leaves the agent running";

  const auto lines = environment.logLines();
  std::vector<std::string> shown;
  for (const auto& line : lines) {
    // Cut from the tag onwards, so the comparison is exact but does not depend on the start of the
    // log line. The file is named by its last path component only.
    if (const auto at = line.find("[notifyShown] "); at != std::string::npos)
      shown.push_back(line.substr(at));
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"[notifyShown] UnKnown in View.swift",
                                             "[notifyShown] Success in View.swift"}));
}

// MARK: Documents and workspace folders

TEST_F(TarvixLSPSuggestionServiceTest, DocumentAndWorkspaceNotificationsOnTheWire) {
  start();
  fs::create_directories(root / "Sub");
  runOnMainUntilDone(client->notifyOpenTextDocument("/Users/me/App/notes.txt", "hello"));
  runOnMainUntilDone(client->notifyOpenTextDocument("/Users/me/App/My File.swift", "let a = 1"));
  runOnMainUntilDone(client->notifyChangeTextDocument("/Users/me/App/a.m", "int b;"));
  runOnMainUntilDone(client->notifyCloseTextDocument("/Users/me/App/a.m"));
  runOnMainUntilDone(client->notifySaveTextDocument("/Users/me/App/a.m"));
  runOnMainUntilDone(client->notifyOpenWorkspace(root / "Sub"));
  runOnMainUntilDone(client->notifyCloseWorkspace(root / "Sub"));
  // Notifications get no reply, so a finished call says only that the message was sent. Waiting
  // for the second folder change, the last one sent, makes sure the earlier ones have arrived too.
  ASSERT_TRUE(environment.waitForAgentMethod("workspace/didChangeWorkspaceFolders", 2));

  const JSON folder{{"uri", "file://" + (root / "Sub").string() + "/"}, {"name", "Sub"}};
  // In the order of the calls above. The space in the file name is percent-encoded, the version
  // stays 0 even for a change, and a change carries the whole new text without a range.
  const std::vector<JSON> expected = {
      {{"method", "textDocument/didOpen"},
       {"params",
        {{"textDocument",
          {{"uri", "file:///Users/me/App/notes.txt"},
           {"languageId", "plaintext"},
           {"version", 0},
           {"text", "hello"}}}}}},
      {{"method", "textDocument/didOpen"},
       {"params",
        {{"textDocument",
          {{"uri", "file:///Users/me/App/My%20File.swift"},
           {"languageId", "swift"},
           {"version", 0},
           {"text", "let a = 1"}}}}}},
      {{"method", "textDocument/didChange"},
       {"params",
        {{"textDocument", {{"uri", "file:///Users/me/App/a.m"}, {"version", 0}}},
         {"contentChanges", JSON::array({{{"text", "int b;"}}})}}}},
      {{"method", "textDocument/didClose"},
       {"params", {{"textDocument", {{"uri", "file:///Users/me/App/a.m"}}}}}},
      {{"method", "textDocument/didSave"},
       {"params", {{"textDocument", {{"uri", "file:///Users/me/App/a.m"}}}}}},
      {{"method", "workspace/didChangeWorkspaceFolders"},
       {"params", {{"event", {{"added", JSON::array({folder})}, {"removed", JSON::array()}}}}}},
      {{"method", "workspace/didChangeWorkspaceFolders"},
       {"params", {{"event", {{"added", JSON::array()}, {"removed", JSON::array({folder})}}}}}},
  };
  const auto messages = laterMessages();
  // Fatal on purpose: with fewer messages than expected, the loop below would index past the end.
  ASSERT_EQ(messages.size(), expected.size());
  for (std::size_t index = 0; index < expected.size(); ++index) {
    EXPECT_EQ(messages[index]["method"], expected[index]["method"]);
    EXPECT_EQ(messages[index]["params"], expected[index]["params"]) << index;
    EXPECT_FALSE(messages[index].contains("id")) << "notifications, not requests";
  }
}

TEST_F(TarvixLSPSuggestionServiceTest, AfterTheAgentExitedNotificationsFailAndCancellingReturnsAtOnce) {
  // The agent exits in place of answering, so the open request itself has to fail and not wait for
  // ever.
  start(script({rule("computeRepoId", {{"crash", true}})}));
  EXPECT_THROW(runOnMainUntilDone(client->computeRepoId()), JSONRPCError);
  // The request can fail before the exit of the process has been noticed, so the test waits for
  // that before it tries the next calls.
  ASSERT_TRUE(
      MainExecutor::shared()->runUntil([&] { return !client->localProcessServer()->isProcessRunning(); }));
  // With no agent left there is nobody to tell about the cancellation, and the call must neither
  // throw nor wait for an answer.
  EXPECT_NO_THROW(runOnMainUntilDone(client->cancelRequest()));
  try {
    runOnMainUntilDone(client->notifyOpenTextDocument(file, "x"));
    ADD_FAILURE() << "the notification was taken";
  } catch (const JSONRPCError& error) {
    EXPECT_EQ(error.kind(), JSONRPCError::Kind::serverUnavailable);
  }
  EXPECT_THROW(runOnMainUntilDone(complete(file)), JSONRPCError);
}

// MARK: Generation

struct Pieces {
  // Guards items, so the handler may run on a different thread from the test that reads the
  // pieces.
  std::mutex mutex;
  std::vector<GenerationNotificationItem> items;

  // The handler captures this object by pointer, so a Pieces has to outlive the delivery of the
  // pieces it is collecting.
  TarvixLSPSuggestionServiceType::GenerateStreamHandler handler() {
    return [this](const GenerationNotificationItem& item) {
      std::lock_guard lock(mutex);
      items.push_back(item);
    };
  }
  std::vector<std::string> requestIds() {
    std::lock_guard lock(mutex);
    std::vector<std::string> ids;
    // A piece without a request id is kept as an empty string, so the size of the list is still
    // the number of pieces.
    for (const auto& item : items) ids.push_back(item.requestId.value_or(""));
    return ids;
  }
  // Each stream ends with one piece marked done, so this is the number of streams that have
  // finished.
  std::size_t doneCount() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(items.begin(), items.end(), [](const auto& item) {
      return item.status == GenerationNotificationStatus::done;
    }));
  }
};

class TarvixLSPGenerationTest : public TarvixLSPSuggestionServiceTest {
 protected:
  // Question, context, model, conversation id 42 and history are fixed, and the parameter test
  // looks for these same values. Without a handler the pieces are simply not collected.
  Task<GenerationItem> generate(std::optional<std::string> requestId,
                                GenerationType type = GenerationType::codeExplain,
                                std::optional<fs::path> fileURL = std::nullopt,
                                TarvixLSPSuggestionServiceType::GenerateStreamHandler handler = nullptr) {
    return client->generateStream(
        type, std::move(requestId), "What is this?", "context", std::move(fileURL), "model-1", 42,
        std::vector<GenerationHistory>{{GenerationHistoryRole::user, "earlier"}}, std::move(handler));
  }
};

TEST_F(TarvixLSPGenerationTest, TheReplyBecomesTheResultAndThePiecesReachTheHandler) {
  struct Case {
    std::optional<JSON> reply;
    std::string uuid;
    std::string content;
  };
  // Without a rule the agent streams and the result carries the fixed uuid "steaming". A code
  // other than 0 gives the uuid "error", with the reply's message as content or, if it has none,
  // the client's own text.
  const std::vector<Case> cases = {
      {std::nullopt, "steaming", ""},
      {JSON{{"code", 1004}, {"message", "busy"}}, "error", "busy"},
      {JSON{{"code", 1004}}, "error", std::string(kGenerationDeclinedText)},
  };
  for (const auto& each : cases) {
    // Ends the previous case's client and agent, since the next case needs a start with another
    // script. On the first pass there is no client and this returns at once.
    release();
    environment.installAgent();
    start(each.reply ? script({rule("generateStream", {{"result", *each.reply}})}) : JSON::object());
    Pieces pieces;
    const auto result =
        runOnMainUntilDone(generate("r1", GenerationType::codeExplain, std::nullopt, pieces.handler()));
    EXPECT_EQ(result.uuid, each.uuid);
    EXPECT_EQ(result.content, each.content);
    EXPECT_EQ(result.chatId, "unknown");
    EXPECT_EQ(result.requestId, "r1");
    EXPECT_FALSE(result.conversationId || result.range || result.docString);
    if (!each.reply) {
      // The result does not wait for the stream, so the pieces are awaited separately. Four arrive
      // for the request, the last of them marked done.
      ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return pieces.doneCount() == 1; }));
      EXPECT_EQ(pieces.requestIds(), (std::vector<std::string>{"r1", "r1", "r1", "r1"}));
    }
  }
}

TEST_F(TarvixLSPGenerationTest, ALaterGenerationsHandlerReplacesTheEarlierOne) {
  start(script({rule("generateStream", {{"once", true}, {"hold", true}})}));
  Pieces first;
  Pieces second;
  auto held = spawn(MainExecutor::shared(),
                    generate("r1", GenerationType::codeExplain, std::nullopt, first.handler()));
  // Makes sure that r1 has used up the held rule and set its handler before r2 comes; otherwise
  // the two could change places.
  ASSERT_TRUE(environment.waitForAgentMethod("generateStream"));
  const auto result =
      runOnMainUntilDone(generate("r2", GenerationType::codeExplain, std::nullopt, second.handler()));
  EXPECT_EQ(result.uuid, "steaming");
  releaseHeldReplies();
  // Two finished streams are expected at the second handler: r2's own and that of r1, whose pieces
  // start only after the release.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return held.isDone() && second.doneCount() == 2; }));

  EXPECT_EQ(held.wait().uuid, "steaming");
  // There is one handler at a time and it is not tied to a request id, so even r1's pieces go to
  // the handler set by r2: four from each stream.
  EXPECT_TRUE(first.requestIds().empty());
  const auto ids = second.requestIds();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "r1"), 4);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "r2"), 4);
}

TEST_F(TarvixLSPGenerationTest, TheParamsCarryTheRepositoryFileAndQuestion) {
  // Only the first computeRepoId fails, so the first generation shows the empty repoId and the
  // second a real one.
  start(script({rule("computeRepoId",
                     {{"once", true}, {"error", {{"code", -32603}, {"message", "no repository"}}}})}));
  const fs::path source = root / "View.swift";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // generation reads it.
  std::ofstream(source) << "struct View {}";

  runOnMainUntilDone(generate("r1", GenerationType::codeTuning, source));
  const JSON withoutRepository = lastParams("generateStream");
  EXPECT_EQ(
      withoutRepository["codelens"],
      (JSON{
          {"repoId", ""}, {"name", "View.swift"}, {"conversationId", 42}, {"fileContent", "struct View {}"}}))
      << "a failed computeRepoId does not stop the generation";
  EXPECT_EQ(withoutRepository["path"], source.string());
  EXPECT_EQ(withoutRepository["type"], "CODE_TUNING");
  EXPECT_EQ(withoutRepository["requestId"], "r1");
  EXPECT_EQ(withoutRepository["query"], "What is this?");
  EXPECT_EQ(withoutRepository["context"], "context");
  EXPECT_EQ(withoutRepository["modelKey"], "model-1");
  EXPECT_EQ(withoutRepository["history"], JSON::parse(R"([{"role": "user", "content": "earlier"}])"));

  runOnMainUntilDone(generate("r2", GenerationType::codeExplain, source));
  const JSON explained = lastParams("generateStream");
  EXPECT_EQ(explained["codelens"]["fileContent"], "") << "only code tuning sends the file";
  EXPECT_FALSE(explained["codelens"]["repoId"].get<std::string>().empty());
  EXPECT_EQ(lastParams("computeRepoId"), (JSON{{"rootPath", root.string()}}));

  // Without a file the name is an empty string, but path is missing from the params altogether.
  runOnMainUntilDone(generate("r3"));
  const JSON withoutFile = lastParams("generateStream");
  EXPECT_EQ(withoutFile["codelens"]["name"], "");
  EXPECT_FALSE(withoutFile.contains("path"));

  // Any rise over this count would mean that a request went out before the file had been read.
  const auto sent = environment.agentMessages("generateStream").size();
  EXPECT_ANY_THROW(runOnMainUntilDone(generate("r4", GenerationType::codeTuning, root / "missing.swift")));
  EXPECT_EQ(environment.agentMessages("generateStream").size(), sent)
      << "nothing is sent for an unreadable file";

  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // the client has to turn it down without waiting on it.
  const fs::path pipe = root / "Pipe.swift";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  try {
    runOnMainUntilDone(generate("r5", GenerationType::codeTuning, pipe));
    ADD_FAILURE() << "a FIFO was read as a document";
  } catch (const MainLoopTimeout&) {
    ADD_FAILURE() << "the generation waited on a FIFO";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("couldn’t be opened"), std::string::npos) << error.what();
  }
  EXPECT_EQ(environment.agentMessages("generateStream").size(), sent);
}

TEST_F(TarvixLSPGenerationTest, CancellingTheGenerationEndsItsCallWithACancellation) {
  start(script({rule("generateStream", {{"once", true}, {"hold", true}})}));
  EXPECT_NO_THROW(runOnMainUntilDone(client->cancelOngoingGeneration()))
      << "with no generation, nothing happens";

  auto held = spawn(MainExecutor::shared(), generate("r1"));
  // The request must be under way at the agent, or there would be no generation yet to cancel.
  ASSERT_TRUE(environment.waitForAgentMethod("generateStream"));
  runOnMainUntilDone(client->cancelOngoingGeneration());
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return held.isDone(); }));
  EXPECT_TRUE(failsWith<CancellationError>(held));
  // Unlike a superseded completion, which sends $/cancelRequest, this cancellation stays within
  // the client.
  EXPECT_EQ(environment.agentMessages("$/cancelRequest").size(), 0u) << "the agent is not told";
  // The agent's answer now comes after its call has ended, so nobody is waiting for it.
  releaseHeldReplies();
}

TEST_F(TarvixLSPGenerationTest, FeedbackRepositoryAndIndexRequests) {
  // The first modify succeeds and each later one is refused, so one start covers both outcomes.
  start(script(
      {rule("recreateWorkspaceIndex", {{"result", {{"code", 1004}, {"data", true}, {"message", "busy"}}}}),
       rule("getWorkspaceIndexProgress", {{"result", {{"code", 0}, {"data", {{"progress", 37}}}}}}),
       rule("modify", {{"once", true}, {"result", {{"code", 0}}}}),
       rule("modify", {{"error", {{"code", -32603}, {"message", "down"}}}})}));
  runOnMainUntilDone(client->modify(
      "answer-1", "chat-1", "1",
      TarvixLSPSuggestionServiceType::UserFeedback{"too long", true, std::nullopt, std::nullopt, false}));
  // Feedback fields without a value are left out, while a false one is sent: notHelpful appears,
  // but the two empty ones do not.
  EXPECT_EQ(lastParams("modify"), JSON::parse(R"({"uuid": "answer-1", "chatId": "chat-1", "isLike": "1",
      "userFeedback": {"otherFeedback": "too long", "incompleteContent": true, "notHelpful": false}})"));
  // The agent's refusal reaches the caller here, unlike in notifyAccepted and notifyShown, which
  // only log it.
  EXPECT_THROW(runOnMainUntilDone(client->modify("answer-2", std::nullopt, std::nullopt, std::nullopt)),
               JSONRPCError);

  EXPECT_TRUE(runOnMainUntilDone(client->recreateWorkspaceIndex("/Users/me/App")))
      << "the data, whatever the code";
  EXPECT_EQ(lastParams("recreateWorkspaceIndex"), (JSON{{"rootPath", "/Users/me/App"}}));
  EXPECT_EQ(runOnMainUntilDone(client->getWorkspaceIndexProgress("/Users/me/App")).progress, 37);

  // The id is asked for the current project root each time. Changing the root sends nothing by
  // itself, but the next request carries the new path and gets a different id.
  const auto first = runOnMainUntilDone(client->computeRepoId());
  client->updateProjectRootURL("/Users/me/Other");
  const auto second = runOnMainUntilDone(client->computeRepoId());
  EXPECT_EQ(lastParams("computeRepoId"), (JSON{{"rootPath", "/Users/me/Other"}}));
  EXPECT_NE(first, second);
}

}  // namespace
}  // namespace tarvix
