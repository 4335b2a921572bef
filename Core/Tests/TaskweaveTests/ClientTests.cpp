// The client against Peers/MakerService on 127.0.0.1 with a temporary HOME: headers, addresses per
// platform, each operation's failure rule, the chat stream's life on the manual clock, and the
// knowledge lookups.
#include "Taskweave/ClientImpl.h"

#include "Account/UserService.h"
#include "AppConfig/AppConfig.h"
#include "CommonTesting/Eventually.h"
#include "HTTPClient/HTTPError.h"
#include "Logger/Logger.h"
#include "MakerServiceTesting/MakerServiceEnvironment.h"
#include "Preferences/UserDefaultsStore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

namespace tarvix::Taskweave {
namespace {

namespace fs = std::filesystem;
namespace paths = maker::taskweavePaths;
using namespace std::chrono_literals;
using maker::Fault;
using Platform = AppConfig::PlatformType;
using tarvix::testing::eventually;

// One valid stream event on a single line.
std::string chatEventText() {
  // The pieces join into one line because a line break ends a data field in an event stream, and
  // the JSON would arrive cut.
  return R"({"messageId": 1, "conversationId": 2, "tasks": [], "timestamp": 3, "cancelled": false, "mode": "m",)"
         R"( "content": {"messageId": 1, "type": "t", "append": false, "end": false, "mode": "m",)"
         R"( "interactionMode": "i", "detail": {"summary": "s", "end": false, "data": [], "knowledge": [], "web": []}}})";
}

// Collects what a stream reports. Reports can arrive on another thread while the test polls, so
// every access to the lists takes the mutex.
struct StreamRecord {
  std::mutex mutex;
  std::vector<std::optional<AutoTarvixResponse>> events;
  std::vector<std::string> errors;

  // The callback holds a plain pointer to this record, so the record must outlive every stream it
  // is given to.
  ChatStreamCallback callback() {
    return [this](std::optional<AutoTarvixResponse> event, std::exception_ptr error) {
      std::lock_guard lock(mutex);
      // An error also adds an empty event, so count() covers both kinds of report and their order
      // is kept.
      if (error) {
        try {
          // The message inside an exception_ptr can only be read by throwing it again.
          std::rethrow_exception(error);
        } catch (const std::exception& failure) {
          errors.push_back(failure.what());
        }
        events.push_back(std::nullopt);
      } else {
        events.push_back(std::move(event));
      }
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  std::vector<std::string> summaries() {
    std::lock_guard lock(mutex);
    std::vector<std::string> texts;
    // Failures appear in the list as "<error>", so one comparison checks texts, failures and order
    // together.
    for (const auto& event : events) texts.push_back(event ? event->content.detail.summary : "<error>");
    return texts;
  }
};

// Each test gets its own server, clock and client. run() drives an operation to its end on the
// test's thread; sent() and logged() then show what reached the server and what was logged.
class ClientTest : public ::testing::Test {
 protected:
  // The main executor must belong to this thread before run() is used. The logger is shared by the
  // whole process, so it is reset here and again in TearDown, and verbose logging is switched on
  // for the tests that look for log lines.
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    Logger::resetForTesting();
    set(*sharedUserDefaults(), true, &UserDefaultPreferenceKeys::tarvixVerboseLog);
    setSetting(&UserDefaultPreferenceKeys::username, "ada");
  }
  // The order matters: dropping the client stops its stream, draining lets callbacks already under
  // way finish, and work due on the clock then runs while the records still exist.
  void TearDown() override {
    client.reset();
    drainExecutors();  // a callback that began before the stream stopped ends here
    clock->runDue();
    AppConfig::setPlatform(Platform::internal);
    Logger::resetForTesting();
  }

  void setSetting(PreferenceKeyPath<PreferenceKey<std::string>> key, const std::string& text) {
    set(*sharedUserDefaults(), text, key);
  }
  // A fixed random value removes the chance from the reconnect delay, so tests can say on which
  // side of an instant a retry falls. Tests that change the platform or the endpoint call this
  // again to get a client made under the new settings.
  std::shared_ptr<ClientImpl> makeClient() {
    return std::make_shared<ClientImpl>(ClientImpl::Options{.clock = clock, .random = [] { return 0.5; }});
  }
  template <class T>
  T run(Task<T> task) {
    return runOnMainUntilDone(std::move(task));
  }
  // POST is the default; the access query and the workspace list need "GET".
  std::vector<maker::Request> sent(std::string_view path, std::string_view method = "POST") {
    return environment.server().requests(method, path);
  }
  std::vector<std::string> logLines() const {
    // Lines still waiting to be written would be missed without the flush.
    Logger::flush();
    std::vector<std::string> lines;
    // With an error code, a log folder that does not exist yields no entries instead of an
    // exception, so "nothing logged" is simply an empty list.
    std::error_code error;
    for (const auto& folder : fs::directory_iterator(environment.home() / ".tarvixforxcode", error)) {
      for (const auto& file : fs::directory_iterator(folder.path(), error)) {
        std::ifstream stream(file.path());
        for (std::string line; std::getline(stream, line);) {
          if (auto start = line.find("  Taskweave: "); start != std::string::npos)
            lines.push_back(line.substr(start + 13));
        }
      }
    }
    return lines;
  }
  // Only the start is compared because many messages end in error text that varies. The files are
  // read afresh on each call, so this can be polled with eventually().
  bool logged(std::string_view prefix) const {
    for (const auto& line : logLines()) {
      if (line.starts_with(prefix)) return true;
    }
    return false;
  }
  ChatParams chatParams(std::int64_t messageId = 1000, std::string query = "explain parseJSON") {
    ChatParams params;
    params.conversationId = 100;
    params.messageId = messageId;
    params.query = std::move(query);
    params.ide = "xcode";
    return params;
  }
  AnalyzeParams analyzeParams(std::string query = "where is parseJSON used") {
    return AnalyzeParams{.slash = "", .query = std::move(query), .ide = "xcode", .device = "d"};
  }
  SearchParams searchParams(std::string query = "parseJSON") {
    return SearchParams{.messageId = 1000, .slash = "", .query = std::move(query), .device = "d"};
  }

  // Members are built in this order and destroyed in reverse: the environment is ready before the
  // client is made, and makeClient() needs the clock declared above it.
  tarvix::testing::MakerServiceEnvironment environment;
  // The test and the client share this clock; time passes for the client's delays and timeouts
  // only when a test advances it.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // What the streams report; they outlive the client, whose streams may still be reporting.
  StreamRecord record;
  StreamRecord first;
  StreamRecord second;
  std::shared_ptr<ClientImpl> client = makeClient();
};

// MARK: Headers and addresses

TEST_F(ClientTest, EveryRequestCarriesTheFiveHeadersInOrder) {
  // Set after the client was made, so the version is read later than construction. Its space
  // becomes a hyphen, giving "Xcode-15.2".
  environment.setVariable("MACTOOLS_XCODE_VERSION", "Xcode 15.2");
  run(client->hasAccess("ada", "feature"));
  const auto requests = sent(paths::internalAccess, "GET");
  ASSERT_EQ(requests.size(), 1u);
  std::vector<std::pair<std::string, std::string>> five;
  // Walking the request's own headers keeps the order they were sent in, and a header sent twice
  // would make the list too long. Others, such as Host, are passed over.
  for (const auto& [name, value] : requests[0].headers) {
    for (const char* wanted :
         {"X-Source", "Content-Type", "login-name", "Qeld-login-name", "plugin-version"}) {
      if (name == wanted) five.emplace_back(name, value);
    }
  }
  EXPECT_EQ(five, (std::vector<std::pair<std::string, std::string>>{{"X-Source", "TARVIX"},
                                                                    {"Content-Type", "application/json"},
                                                                    {"login-name", "ada"},
                                                                    {"Qeld-login-name", "ada"},
                                                                    {"plugin-version", "Xcode-15.2"}}));
}

TEST_F(ClientTest, AnEmptyUserNameSendsEmptyValues) {
  setSetting(&UserDefaultPreferenceKeys::username, "");
  run(client->hasAccess("", "feature"));
  const auto requests = sent(paths::internalAccess, "GET");
  ASSERT_EQ(requests.size(), 1u);
  // A header that was left out would give nullopt and fail here; the empty value must really be
  // sent.
  EXPECT_EQ(requests[0].header("login-name"), "");
  EXPECT_EQ(requests[0].header("Qeld-login-name"), "");
}

// Two servers tell the addresses apart: the private installation is the configured endpoint, the
// environment's service the public base.
TEST_F(ClientTest, OnPocTheStreamGoesToTheServiceAddressAndTheAccessQueryToThePublicBase) {
  AppConfig::setPlatform(Platform::poc);
  maker::MakerService privateInstallation;
  privateInstallation.start();
  setSetting(&UserDefaultPreferenceKeys::serverEndpointPrefix, privateInstallation.baseURL());
  setSetting(&UserDefaultPreferenceKeys::license, "KEY-1");
  // The fixture's client was made for the internal platform, before these settings existed.
  client = makeClient();
  environment.service().taskweave().setAccess("KEY-1", "feature", true);

  run(client->chatStream(chatParams(), record.callback()));
  // The stream's request goes out in the background, so it may not have arrived when run()
  // returns.
  ASSERT_TRUE(privateInstallation.server().waitForRequests(1));
  EXPECT_EQ(privateInstallation.server().requests("POST", paths::chatStream).size(), 1u);
  // On poc the license takes the place of the user name "ada".
  EXPECT_EQ(privateInstallation.server().requests()[0].header("login-name"), "KEY-1");
  EXPECT_TRUE(run(client->hasAccess("KEY-1", "feature")).status);
  EXPECT_EQ(sent(paths::publicAccess, "GET").size(), 1u);
  EXPECT_EQ(privateInstallation.server().requests("GET", paths::publicAccess).size(), 0u);
}

TEST_F(ClientTest, OnSaasAnEnabledPrivateDeploymentIsTheBase) {
  AppConfig::setPlatform(Platform::saas);
  maker::MakerService privateDeployment;
  privateDeployment.start();
  UserService account;
  LicenseFullDetail detail;
  detail.vpcConfig = LicenseFullDetail::VpcConfig{};
  detail.vpcConfig->status = true;
  // The trailing slash must not be doubled when the path is joined on, or the request would not be
  // found under the analyze path below.
  detail.vpcConfig->endpoint = privateDeployment.baseURL() + "/";
  account.setLicenseFullDetail(detail);
  client = std::make_shared<ClientImpl>(ClientImpl::Options{.account = &account});
  const AnalyzeData data = run(client->analyze(analyzeParams()));
  EXPECT_EQ(data.conversationId, 100);
  EXPECT_EQ(privateDeployment.server().requests("POST", paths::analyze).size(), 1u);
  // The environment's own service stays unused, so the request was moved and not sent to both.
  EXPECT_TRUE(sent(paths::analyze).empty());
}

// One cause shows each operation's failure rule: analyze and search throw, the lookups give an
// empty result, the stream reports through its callback, and cancelling returns normally.
TEST_F(ClientTest, AnUnusableBaseSendsNothing) {
  AppConfig::setPlatform(Platform::poc);
  setSetting(&UserDefaultPreferenceKeys::serverEndpointPrefix, "");
  client = makeClient();
  const auto invalidURL = [](const HTTPTransportError& error) {
    return error.kind() == HTTPTransportError::Kind::invalidURL;
  };
  try {
    run(client->analyze(analyzeParams()));
    // Without this, a call that did not throw would pass unnoticed.
    ADD_FAILURE() << "analyze did not throw";
  } catch (const HTTPTransportError& error) {
    EXPECT_TRUE(invalidURL(error));
  }
  try {
    run(client->search(searchParams()));
    ADD_FAILURE() << "search did not throw";
  } catch (const HTTPTransportError& error) {
    EXPECT_TRUE(invalidURL(error));
  }
  EXPECT_EQ(run(client->requestLinkUUID("https://x")), LinkRecognition{});
  EXPECT_FALSE(run(client->knowledgeByLink("https://x")));
  EXPECT_FALSE(run(client->knowledgeQuery("q")));
  run(client->chatStream(chatParams(), record.callback()));
  ASSERT_TRUE(eventually([&] { return record.count() == 1; }));
  // A minute on the manual clock is far beyond the reconnect delay, so a second attempt would show
  // up as another "<error>".
  clock->advance(60s);
  EXPECT_EQ(record.summaries(), std::vector<std::string>{"<error>"});
  run(client->cancelChatStream(1));
  EXPECT_TRUE(environment.server().requests().empty());
  EXPECT_TRUE(logged("SSE analyze failure error "));
  EXPECT_TRUE(logged("SSE search failure error "));
  EXPECT_TRUE(logged("requestLinkUUID error : "));
  EXPECT_TRUE(logged("knowledgeQuery failure error "));
}

TEST_F(ClientTest, ALoginNameWithALineBreakIsRefusedAndQueryValuesStayWhole) {
  // A line break inside a header value would begin a new header, so the request is refused before
  // anything is sent. To the caller this is an ordinary false; the log holds the reason.
  setSetting(&UserDefaultPreferenceKeys::username, "ada\r\nX-Injected: 1");
  EXPECT_FALSE(run(client->hasAccess("a", "b")).status);
  EXPECT_TRUE(environment.server().requests().empty());
  EXPECT_TRUE(logged("SSE access to error : "));

  setSetting(&UserDefaultPreferenceKeys::username, "ada");
  // Unencoded, "&type=x" would become a second query item and "#y" a fragment. The server must see
  // the user "a&type=x#y" and the type "t=1" unchanged.
  environment.service().taskweave().setAccess("a&type=x#y", "t=1", true);
  EXPECT_TRUE(run(client->hasAccess("a&type=x#y", "t=1")).status);
  const auto requests = sent(paths::internalAccess, "GET");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].queryItem("user"), "a&type=x#y");
  EXPECT_EQ(requests[0].queryItem("type"), "t=1");
}

// MARK: Analyse and search

TEST_F(ClientTest, AnalyzeGivesRisingIdsAndTheQuestionsWords) {
  const AnalyzeData first = run(client->analyze(analyzeParams("where is parseJSON used in JSONCoding?")));
  const AnalyzeData second = run(client->analyze(analyzeParams()));
  EXPECT_LT(first.messageId, second.messageId);
  // The short words "is" and "in" and the question mark are gone; the order of the rest is kept.
  EXPECT_EQ(first.codeSearchQueries, (std::vector<std::string>{"where", "parseJSON", "used", "JSONCoding"}));
  const auto requests = sent(paths::analyze);
  ASSERT_EQ(requests.size(), 2u);
  // Compared as JSON values, so the order of keys in the body does not matter.
  EXPECT_EQ(requests[0].jsonBody(), analyzeParams("where is parseJSON used in JSONCoding?").toJSON());
}

// An error status, null data and a missing traceId look different on the wire but must all end in
// the same exception with code 42 and "busy".
TEST_F(ClientTest, AFailedAnalysisThrowsTheServersCodeAndMessage) {
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"5xx", Fault::withStatus(503, R"({"code": 42, "message": "busy"})")},
      {"200 with null data",
       Fault::withStatus(200, R"({"code": 42, "message": "busy", "data": null, "traceId": "t"})")},
      {"200 without traceId", Fault::withStatus(200, R"({"code": 42, "message": "busy", "data": {}})")},
  };
  for (const auto& [name, fault] : cases) {
    // The final 1 limits the fault to one request, so no case leaks into the next.
    environment.server().inject("POST", std::string(paths::analyze), fault, 1);
    try {
      run(client->analyze(analyzeParams()));
      ADD_FAILURE() << name;
    } catch (const AnalyzeError& error) {
      EXPECT_EQ(error.code(), 42) << name;
      EXPECT_EQ(error.message(), "busy") << name;
    }
  }
  // A refusal that the server explained is only thrown. A transport failure, as with an unusable
  // base, is thrown and logged.
  EXPECT_FALSE(logged("SSE analyze failure error "));
}

TEST_F(ClientTest, An502HTMLAnswerThrowsADecodingErrorAndLogsNothing) {
  environment.server().inject("POST", std::string(paths::analyze),
                              Fault::withStatus(502, "<html><body>Bad gateway</body></html>"), 1);
  // HTML has no code or message to build an AnalyzeError from, so the decoding failure itself
  // reaches the caller.
  EXPECT_THROW(run(client->analyze(analyzeParams())), DecodingError);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ClientTest, SearchReturnsChunksOfTheFolderWhateverTheCode) {
  const fs::path project = environment.home() / "Project";
  fs::create_directories(project / "Sources");
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the search runs.
  std::ofstream(project / "Sources" / "App.m")
      << "line 0\nline 1\nline 2\nid value = parseJSON(text);\nline 4\n";
  environment.service().taskweave().setSearchFolder(project);
  const SearchData found = run(client->search(searchParams()));
  ASSERT_EQ(found.codeChunks.size(), 1u);
  // The path is relative to the search folder, not absolute.
  EXPECT_EQ(found.codeChunks[0].path, "Sources/App.m");
  EXPECT_EQ(found.codeChunks[0].contentStart.line, 1);
  EXPECT_EQ(found.codeChunks[0].contentEnd.line, 4);

  // The body's code says 500, but its data is complete and the HTTP status is 200, so search
  // returns the data and ignores the code.
  environment.server().inject(
      "POST", std::string(paths::search),
      Fault::withStatus(200, R"({"code": 500, "data": {"conversationId": 1, "messageId": 2, "codeChunks": []},
                               "traceId": "t"})"),
      1);
  EXPECT_EQ(run(client->search(searchParams())).messageId, 2);
}

TEST_F(ClientTest, APlainTextAnswerFailsThePipeline) {
  environment.server().inject("POST", std::string(paths::search), Fault::withStatus(200, "plain words"));
  environment.server().inject("GET", std::string(paths::internalAccess),
                              Fault::withStatus(200, "plain words"));
  // The same unusable answer has two outcomes: search passes the exception on, the access query
  // turns it into false.
  EXPECT_THROW(run(client->search(searchParams())), ResponseValidationError);
  EXPECT_FALSE(run(client->hasAccess("ada", "f")).status);
  EXPECT_TRUE(logged("SSE search failure error "));
}

// MARK: The chat stream

TEST_F(ClientTest, TheStreamDeliversGrowingSummariesAndStaysOpenUntilCancelled) {
  run(client->chatStream(chatParams(1000, "explain parseJSON"), record.callback()));
  // Each event carries the whole text so far, not an addition, so a receiver replaces what it
  // shows instead of appending.
  ASSERT_TRUE(eventually([&] { return record.count() == 4; }));
  EXPECT_EQ(record.summaries(), (std::vector<std::string>{"About", "About explain", "About explain parseJSON",
                                                          "About explain parseJSON (no code found)."}));
  {
    // The stream is still open here, so the list is read under the record's lock.
    std::lock_guard lock(record.mutex);
    EXPECT_TRUE(record.events.back()->content.detail.end);
  }
  const auto stream = sent(paths::chatStream);
  ASSERT_EQ(stream.size(), 1u);
  EXPECT_EQ(stream[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(stream[0].jsonBody(), chatParams(1000, "explain parseJSON").toJSON());

  // The end flag in the last event did not close the stream. Cancelling does two things: it stops
  // the connection on this side and tells the server which message to drop.
  run(client->cancelChatStream(1000));
  ASSERT_TRUE(eventually([&] { return sent(paths::cancel).size() == 1; }));
  EXPECT_EQ(sent(paths::cancel)[0].jsonBody(), JSON::parse(R"({"messageId": 1000})"));
  clock->advance(60s);
  EXPECT_EQ(sent(paths::chatStream).size(), 1u) << "a cancelled stream does not reconnect";
}

// JSON has no way to write infinity, so encoding fails before a connection is opened. The caller
// gets the exception directly and the callback hears nothing.
TEST_F(ClientTest, AStreamWhoseParametersDoNotEncodeThrowsAndSendsNothing) {
  ChatParams params = chatParams();
  params.codeChunks.push_back(
      CodeChunk{.repo = "r", .path = "a.m", .distance = std::numeric_limits<double>::infinity()});
  EXPECT_THROW(run(client->chatStream(params, record.callback())), EncodingError);
  clock->advance(60s);
  EXPECT_TRUE(environment.server().requests().empty());
  EXPECT_EQ(record.count(), 0u);
}

TEST_F(ClientTest, ACommentOnlyLogs) {
  environment.service().taskweave().scriptStream({{": keep-alive\n\n"}});
  run(client->chatStream(chatParams(), record.callback()));
  ASSERT_TRUE(eventually([&] { return logged("SSE chat stream comment "); }));
  // The two spaces are right: one ends the log prefix, the other is the space after the colon,
  // which belongs to the comment's text.
  EXPECT_TRUE(logged("SSE chat stream comment  keep-alive"));
  EXPECT_EQ(record.count(), 0u);
}

TEST_F(ClientTest, AnEventThatIsNotJSONEndsTheStreamWithOneError) {
  // The second event would not decode as a response either, so a stream that carried on would
  // report two errors. The server's close is there to show that no reconnect follows a bad event.
  environment.service().taskweave().scriptStream(
      {{"data: not json\n\n", "data: {\"more\": 1}\n\n"}, maker::StreamScript::End::close});
  run(client->chatStream(chatParams(), record.callback()));
  ASSERT_TRUE(eventually([&] { return record.count() == 1; }));
  clock->advance(60s);
  EXPECT_EQ(record.summaries(), std::vector<std::string>{"<error>"});
  EXPECT_EQ(sent(paths::chatStream).size(), 1u);
  EXPECT_TRUE(logged("SSE chat stream response failure : "));
}

// A close by the server is not an error: the callback hears nothing of it and the client asks
// again after a delay.
TEST_F(ClientTest, AClosedStreamIsAskedAgainWithTheLastEventId) {
  environment.service().taskweave().scriptStream(
      {{"id: 7\ndata: " + chatEventText() + "\n\n"}, maker::StreamScript::End::close});
  run(client->chatStream(chatParams(), record.callback()));
  ASSERT_TRUE(eventually([&] { return logged("SSE chat stream onClosed"); }));
  // The delay must be waiting on the clock before time moves; otherwise it would start counting
  // from the advanced time and the steps below would fall short.
  ASSERT_TRUE(clock->waitForSleepers(1));
  // No retry after 1400 ms but one after 1600 ms, so with the fixed random value the delay lies
  // between the two.
  clock->advance(1400ms);
  EXPECT_EQ(sent(paths::chatStream).size(), 1u);
  clock->advance(200ms);
  ASSERT_TRUE(eventually([&] { return sent(paths::chatStream).size() == 2; }));
  const auto requests = sent(paths::chatStream);
  EXPECT_FALSE(requests[0].header("Last-Event-Id"));
  // The id from the last event tells the server where to resume, while the first request had none
  // to send. The body is repeated unchanged.
  EXPECT_EQ(requests[1].header("Last-Event-Id"), "7");
  EXPECT_EQ(requests[1].body, requests[0].body);
}

// In the event stream standard, 204 tells a client to stop reconnecting. It is therefore neither
// an event nor an error, and no second request follows.
TEST_F(ClientTest, Status204EndsTheStreamSilently) {
  environment.server().inject("POST", std::string(paths::chatStream), Fault::withStatus(204));
  run(client->chatStream(chatParams(), record.callback()));
  ASSERT_TRUE(environment.server().waitForRequests(1));
  // Lets the reply be processed before the clock moves, so that a wrongly scheduled retry would be
  // caught by the 60 seconds.
  ASSERT_TRUE(eventually([] { return drainExecutors(); }));
  clock->advance(60s);
  EXPECT_EQ(record.count(), 0u);
  EXPECT_EQ(sent(paths::chatStream).size(), 1u);
}

TEST_F(ClientTest, SilenceFor300SecondsIsAnError) {
  environment.service().taskweave().scriptStream({{": hello\n\n"}});
  run(client->chatStream(chatParams(), record.callback()));
  ASSERT_TRUE(eventually([&] { return logged("SSE chat stream onOpened"); }));
  // The silence timer has to be waiting before the clock jumps, or the 300 seconds would pass
  // unnoticed.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(300s);
  ASSERT_TRUE(eventually([&] { return record.count() == 1; }));
  EXPECT_TRUE(logged("SSE chat stream error "));
}

TEST_F(ClientTest, ASecondStreamClosesTheFirstAndTheFirstsErrorCannotEndIt) {
  auto& taskweave = environment.service().taskweave();
  taskweave.scriptStream({{}});  // the first stays open, silent
  run(client->chatStream(chatParams(1), first.callback()));
  // Waiting here makes sure that the first stream has index 0 on the server before the second is
  // opened.
  ASSERT_TRUE(eventually([&] { return taskweave.streamCount() == 1; }));
  run(client->chatStream(chatParams(2, "second question"), second.callback()));
  ASSERT_TRUE(eventually([&] { return second.count() == 4; }));
  // The first connection was stopped: cutting it reports nothing and asks nothing again.
  taskweave.stream(0)->abort();
  // Time enough for a retry, so the unchanged count of 2 shows that the replaced stream has no
  // reconnect left.
  clock->advance(60s);
  EXPECT_EQ(first.count(), 0u);
  EXPECT_EQ(sent(paths::chatStream).size(), 2u);

  // The second is still the client's own: when the server ends it, it asks again.
  taskweave.stream(1)->finish();
  ASSERT_TRUE(eventually([&] { return logged("SSE chat stream onClosed"); }));
  ASSERT_TRUE(clock->waitForSleepers(1));
  // Two seconds are past the reconnect delay, which the test of the closed stream places below
  // 1600 ms.
  clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return sent(paths::chatStream).size() == 3; }));

  // Dropping the client stops its stream.
  ASSERT_TRUE(eventually([&] { return taskweave.streamCount() == 3; }));
  // Dropped before the server ends the stream, so the close finds nobody left to reconnect.
  client.reset();
  taskweave.stream(2)->finish();
  clock->advance(60s);
  EXPECT_EQ(sent(paths::chatStream).size(), 3u);
}

TEST_F(ClientTest, CancelWithoutAStreamSendsOnlyItsRequest) {
  // An empty body is not JSON, yet it counts as success here and must not be logged as a failure.
  environment.server().inject("POST", std::string(paths::cancel), Fault::withStatus(200, ""), 1);
  run(client->cancelChatStream(5));
  ASSERT_TRUE(eventually([&] { return environment.server().requests().size() == 1; }));
  EXPECT_EQ(sent(paths::cancel).size(), 1u);
  Logger::flush();
  EXPECT_FALSE(logged("cancel chat stream failure")) << "an empty 200 answer is a success";

  environment.server().inject("POST", std::string(paths::cancel), Fault::withStatus(500, "down"), 1);
  // The call returns normally even though the server refused; the failure is visible in the log
  // alone.
  run(client->cancelChatStream(5));
  ASSERT_TRUE(eventually([&] { return logged("cancel chat stream failure : "); }));
}

// MARK: Knowledge lookups

TEST_F(ClientTest, AccessQueries) {
  environment.service().taskweave().setAccess("ada", "on", true);
  EXPECT_TRUE(run(client->hasAccess("ada", "on")).status);
  EXPECT_FALSE(run(client->hasAccess("ada", "off")).status);
  environment.server().inject("GET", std::string(paths::internalAccess),
                              Fault::withStatus(200, R"({"status": "yes"})"), 1);
  // The grant for "on" still stands, but "yes" is not a boolean, so the answer is unreadable and
  // becomes false. Only the log line tells this from the plain refusal of "off".
  EXPECT_FALSE(run(client->hasAccess("ada", "on")).status);
  EXPECT_TRUE(logged("SSE access to error : "));
}

TEST_F(ClientTest, AnAccessQueryWithTheNetworkDownIsFalse) {
  environment.service().taskweave().setAccess("ada", "on", true);
  environment.server().stop();  // before any connection was made, so none is kept alive
  EXPECT_FALSE(run(client->hasAccess("ada", "on")).status);
  EXPECT_TRUE(logged("SSE access to error : "));
}

TEST_F(ClientTest, LinkLookups) {
  auto& taskweave = environment.service().taskweave();
  taskweave.setLinkRecognition("https://a",
                               {{"displayName", "A"}, {"uuid", "u-1"}, {"recognizeResult", "workspace"}});
  taskweave.setLinkRecognition("https://b", {{"uuid", "u-2"}});
  taskweave.setLinkRecognition("https://c", {{"uuid", "u-3"}, {"count", 3}});
  EXPECT_EQ(run(client->requestLinkUUID("https://a")), (LinkRecognition{"A", "u-1", "workspace"}));
  EXPECT_EQ(run(client->requestLinkUUID("https://b")), (LinkRecognition{std::nullopt, "u-2", std::nullopt}));
  EXPECT_EQ(run(client->requestLinkUUID("https://c")), LinkRecognition{});

  taskweave.setKnowledgeByLink("https://k", "k-1");
  EXPECT_EQ(run(client->knowledgeByLink("https://k")), "k-1");
  EXPECT_FALSE(run(client->knowledgeByLink("https://unknown")));
  const auto byLink = sent(paths::byLink);
  ASSERT_EQ(byLink.size(), 2u);
  // The user name is taken from the settings, since the caller passes only the link.
  EXPECT_EQ(byLink[0].jsonBody(), JSON::parse(R"({"userName": "ada", "link": "https://k"})"));

  taskweave.setKnowledgeSets({JSON::parse(R"({"name": "Docs", "type": "t", "uuid": "u", "origin": "o",
      "description": "d", "status": "s", "permission": "p", "vrabCount": 1, "localCount": 2, "zelkCount": 3,
      "creator": {}, "createAt": "c", "updater": {}, "updateAt": "u"})")});
  const auto sets = run(client->knowledgeQuery("Do"));
  ASSERT_TRUE(sets);
  ASSERT_EQ(sets->list.size(), 1u);
  EXPECT_EQ(sets->list[0].name, "Docs");
  // The code reports success but there is no data, so the result is nullopt and not an empty list.
  environment.server().inject("GET", std::string(paths::workspaces),
                              Fault::withStatus(200, R"({"code": 0, "data": null})"), 1);
  EXPECT_FALSE(run(client->knowledgeQuery("Do")));
  // Unknown links and unreadable answers leave no log line in these lookups, unlike a request that
  // could not be sent.
  EXPECT_TRUE(logLines().empty());
}

TEST_F(ClientTest, PageTitles) {
  auto& service = environment.service();
  const std::string base = environment.service().baseURL();
  // The title comes back exactly as written: its blanks are neither trimmed nor merged. A line
  // break at the end is kept as well, while one inside the title means no title.
  service.serveFile("/blanks", "<html><title>  Two  Words  </title></html>", "text/html");
  service.serveFile("/trailing-break", "<title>Title\n</title>", "text/html");
  service.serveFile("/inner-break", "<title>Ti\ntle</title>", "text/html");
  // An empty title element falls through to the og:title tag, and the double space after "meta"
  // must not prevent the match.
  service.serveFile("/og", "<title></title><meta  property=\"og:title\" content=\"From OG\" />", "text/html");
  service.serveFile("/none", "<p>nothing</p>", "text/html");
  // The byte e9 is an accented letter in Latin-1 but not valid UTF-8 here, so the page yields no
  // title.
  service.serveFile("/latin1", "<title>caf\xe9</title>", "text/html");
  // The status is not considered: the title of a 404 page is still returned.
  service.server().route("GET", "/missing", [](const maker::Request&) {
    return maker::Reply::text("<title>Not Found</title>", 404, "text/html");
  });
  // At 3 MiB the filler is larger than the searched part, so a title behind it is missed and one
  // before it is found.
  const std::string filler(3 * 1024 * 1024, ' ');
  service.serveFile("/late", filler + "<title>Late</title>", "text/html");
  service.serveFile("/early", "<title>Early</title>" + filler, "text/html");
  // The tag is never closed, and a million blanks invite repeated scanning. The time limit below
  // catches a search that grows faster than the page.
  service.serveFile("/hostile", "<meta" + std::string(1'000'000, ' '), "text/html");

  EXPECT_EQ(run(client->fetchPageTitle(base + "/blanks")), "  Two  Words  ");
  EXPECT_EQ(run(client->fetchPageTitle(base + "/trailing-break")), "Title\n");
  EXPECT_FALSE(run(client->fetchPageTitle(base + "/inner-break")));
  EXPECT_EQ(run(client->fetchPageTitle(base + "/og")), "From OG");
  EXPECT_FALSE(run(client->fetchPageTitle(base + "/none")));
  EXPECT_FALSE(run(client->fetchPageTitle(base + "/latin1")));
  EXPECT_EQ(run(client->fetchPageTitle(base + "/missing")), "Not Found");
  EXPECT_EQ(run(client->fetchPageTitle(base + "/pages/Welcome")), "Welcome");
  EXPECT_FALSE(run(client->fetchPageTitle(base + "/late"))) << "only the first 2 MiB are searched";
  EXPECT_EQ(run(client->fetchPageTitle(base + "/early")), "Early");
  // Only web addresses are fetched; a file address gives no title even where the file exists.
  EXPECT_FALSE(run(client->fetchPageTitle("file:///etc/passwd")));
  EXPECT_FALSE(run(client->fetchPageTitle("not a url")));
  // Real time is measured here, because the manual clock would show no progress.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(client->fetchPageTitle(base + "/hostile")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  const auto request = environment.server().requests("GET", "/blanks");
  ASSERT_EQ(request.size(), 1u);
  EXPECT_EQ(request[0].header("User-Agent"), "tarvix-taskweave");
  // The page may belong to anyone, so the request carries its own agent name and leaves out the
  // user's login name.
  EXPECT_FALSE(request[0].header("login-name"));
}

}  // namespace
}  // namespace tarvix::Taskweave
