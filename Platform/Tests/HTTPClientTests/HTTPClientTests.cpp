// The HTTP client against a real server on 127.0.0.1.
#include "HTTPClient/HTTPClient.h"
#include "MakerServiceCore/Server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace tarvix {
namespace {

using maker::Fault;
using maker::Reply;
using maker::ReplyStream;
using maker::Request;

using namespace std::chrono_literals;

// The most memory the process has held so far, from the kernel's record of its resident set.
std::size_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// The receiver outlives the call: the test waits for the task.
Task<std::optional<std::string>> nextChunkTask(ChannelReceiver<std::string>& body) {
  co_return co_await body.next();
}
std::optional<std::string> nextChunk(ChannelReceiver<std::string>& body) {
  return runOnMainUntilDone(nextChunkTask(body));
}

class HTTPClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    server.route("GET", "/hello", [](const Request&) { return Reply::text("hello", 200); });
    server.start();
  }

  HTTPRequest request(std::string path) const { return HTTPRequest{.url = server.baseURL() + path}; }

  static HTTPResponse send(HTTPRequest request) {
    return runOnMainUntilDone(HTTPClient::shared().send(std::move(request)));
  }

  // Opens "/events", which answers with `stream`'s pieces.
  Task<HTTPStreamedResponse> openStream(std::shared_ptr<ReplyStream> stream) {
    server.route("GET", "/events", [stream](const Request&) { return Reply::streamed(stream); });
    auto outgoing = request("/events");
    outgoing.timeout.reset();
    return HTTPClient::shared().stream(std::move(outgoing));
  }

  template <class F>
  static HTTPTransportError transportError(F&& body) {
    try {
      body();
    } catch (const HTTPTransportError& error) {
      return error;
    }
    ADD_FAILURE() << "no transport error";
    return HTTPTransportError(HTTPTransportError::Kind::other, 0, "");
  }

  maker::Server server;
};

TEST_F(HTTPClientTest, GetCarriesTheCallersHeadersAndReturnsTheAnswer) {
  server.route("GET", "/echo/{name}", [](const Request& incoming) {
    Reply reply =
        Reply::json({{"name", incoming.parameter("name")}, {"q", incoming.queryItem("q").value_or("")}});
    reply.headers.emplace_back("X-Answer", "42");
    return reply;
  });
  auto outgoing = request("/echo/a%2Fb?q=x%20y");
  outgoing.headers.add("X-Username", "alice");

  const HTTPResponse response = send(outgoing);

  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.value("x-answer"), "42");
  EXPECT_EQ(nlohmann::json::parse(response.body), (nlohmann::json{{"name", "a/b"}, {"q", "x y"}}));
  const auto received = server.requests();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].method, "GET");
  EXPECT_EQ(received[0].path, "/echo/a%2Fb");
  EXPECT_EQ(received[0].query, "q=x%20y");
  EXPECT_EQ(received[0].header("X-Username"), "alice");
}

TEST_F(HTTPClientTest, PostSendsTheBodyAndOnlyTheCallersContentType) {
  server.route("POST", "/stats", [](const Request&) { return Reply::empty(200); });
  auto withType = request("/stats");
  withType.method = "POST";
  withType.body = R"([{"event":"a\/b"}])";
  withType.headers.add("Content-Type", "application/json");
  auto withoutType = request("/stats");
  withoutType.method = "POST";
  withoutType.body = "plain";

  EXPECT_EQ(send(withType).status, 200);
  EXPECT_EQ(send(withoutType).status, 200);

  const auto received = server.requests("POST", "/stats");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].body, R"([{"event":"a\/b"}])");
  EXPECT_EQ(received[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(received[0].header("Expect"));
  EXPECT_EQ(received[1].body, "plain");
  EXPECT_FALSE(received[1].header("Content-Type"));
}

TEST_F(HTTPClientTest, EveryStatusIsAnAnswer) {
  for (int status : {201, 204, 404, 500, 503}) {
    server.inject("GET", "/hello", Fault::withStatus(status, "nope"), 1);
    const HTTPResponse response = send(request("/hello"));
    EXPECT_EQ(response.status, status);
  }
  EXPECT_EQ(send(request("/nowhere")).status, 404);
}

TEST_F(HTTPClientTest, FollowsRedirects) {
  server.route("GET", "/old", [](const Request&) {
    Reply reply = Reply::empty(302);
    reply.headers.emplace_back("Location", "/hello");
    return reply;
  });
  const HTTPResponse response = send(request("/old"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
}

TEST_F(HTTPClientTest, AnUnfollowedRedirectIsTheAnswer) {
  server.route("GET", "/old", [](const Request&) {
    Reply reply = Reply::text("moved", 302);
    reply.headers.emplace_back("Location", "/hello");
    return reply;
  });
  auto outgoing = request("/old");
  outgoing.followsRedirects = false;
  const HTTPResponse response = send(std::move(outgoing));
  EXPECT_EQ(response.status, 302);
  EXPECT_EQ(response.headers.value("Location"), "/hello");
  EXPECT_EQ(response.body, "moved");
  EXPECT_EQ(server.requests("GET", "/hello").size(), 0u);
}

TEST_F(HTTPClientTest, SharedCookiesGoOnlyWithTransfersThatShareThem) {
  server.route("GET", "/login", [](const Request&) {
    Reply reply = Reply::text("in");
    reply.headers.emplace_back("Set-Cookie", "session=s1; Path=/");
    return reply;
  });
  for (bool shares : {true, true, false}) {
    auto outgoing = request(shares ? "/login" : "/hello");
    outgoing.sharesCookies = shares;
    send(std::move(outgoing));
  }
  auto carried = request("/hello");
  carried.sharesCookies = true;
  send(std::move(carried));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[1].header("Cookie"), "session=s1");
  EXPECT_EQ(requests[2].header("Cookie"), std::nullopt);
  EXPECT_EQ(requests[3].header("Cookie"), "session=s1");
}

TEST_F(HTTPClientTest, TransportFailuresAreErrorsWithCurlsText) {
  server.inject("GET", "/hello", Fault::closeConnection());
  const auto dropped = transportError([&] { send(request("/hello")); });
  EXPECT_EQ(dropped.kind(), HTTPTransportError::Kind::other);
  EXPECT_FALSE(std::string(dropped.what()).empty());

  maker::Server stopped;
  stopped.start();
  const std::string url = stopped.baseURL() + "/hello";
  stopped.stop();
  const auto refused = transportError([&] { send(HTTPRequest{.url = url}); });
  EXPECT_EQ(refused.kind(), HTTPTransportError::Kind::other);
}

TEST_F(HTTPClientTest, RequestsThatCannotBeSentAsGivenFailWithoutReachingTheServer) {
  struct Case {
    std::string url;
    std::string headerValue;
    HTTPTransportError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"not a url", "ok", HTTPTransportError::Kind::invalidURL},
      {"ftp://127.0.0.1/file", "ok", HTTPTransportError::Kind::invalidURL},
      {server.baseURL() + "/hello", "alice\r\nX-Admin: 1", HTTPTransportError::Kind::invalidRequest},
      {server.baseURL() + "/hello", "alice\nX-Admin: 1", HTTPTransportError::Kind::invalidRequest},
  };
  for (const auto& testCase : cases) {
    HTTPRequest outgoing{.url = testCase.url};
    outgoing.headers.add("X-Username", testCase.headerValue);
    const auto error = transportError([&] { send(outgoing); });
    EXPECT_EQ(error.kind(), testCase.kind) << testCase.url << " " << error.what();
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(HTTPClientTest, AMethodThatIsNotATokenNeverReachesTheWire) {
  const std::vector<std::string> methods = {"GET /admin HTTP/1.1\r\nX-Admin: 1\r\n\r\nGET",
                                            "GET\r\n",
                                            "GET\n",
                                            "G ET",
                                            "GET\t",
                                            "",
                                            std::string("GE\0T", 4),
                                            "G(ET)",
                                            "GÉT"};
  for (const auto& method : methods) {
    auto outgoing = request("/hello");
    outgoing.method = method;
    const auto error = transportError([&] { send(outgoing); });
    EXPECT_EQ(error.kind(), HTTPTransportError::Kind::invalidRequest) << method << " " << error.what();
  }
  EXPECT_TRUE(server.requests().empty());

  server.route("PROPFIND", "/hello", [](const Request&) { return Reply::text("found", 207); });
  auto custom = request("/hello");
  custom.method = "PROPFIND";
  EXPECT_EQ(send(custom).status, 207) << "any token is a method";
}

TEST_F(HTTPClientTest, AWholeBodyPastItsLimitFailsAndTheLimitCountsInflatedBytes) {
  server.route("GET", "/sized", [](const Request&) { return Reply::text(std::string(1000, 'x')); });
  server.route("GET", "/small-bomb", [](const Request&) { return Reply::gzipBomb(3 * 1024 * 1024 + 5); });
  struct Case {
    std::string path;
    std::size_t limit;
    std::optional<std::string> body;  // none: too large
  };
  const std::vector<Case> cases = {
      {"/sized", 1000, std::string(1000, 'x')},
      {"/sized", 999, std::nullopt},
      {"/small-bomb", kDefaultResponseBodyLimit, std::string(3 * 1024 * 1024 + 5, '\0')},
      {"/small-bomb", 1024 * 1024, std::nullopt},
  };
  for (const auto& testCase : cases) {
    auto outgoing = request(testCase.path);
    outgoing.responseBodyLimit = testCase.limit;
    if (testCase.body) {
      EXPECT_EQ(send(outgoing).body, *testCase.body) << testCase.path;
      continue;
    }
    const auto error = transportError([&] { send(outgoing); });
    EXPECT_EQ(error.kind(), HTTPTransportError::Kind::bodyTooLarge) << testCase.path << " " << error.what();
    EXPECT_NE(std::string(error.what()).find(std::to_string(testCase.limit)), std::string::npos)
        << error.what();
  }
}

TEST_F(HTTPClientTest, AGzipBombFailsWithoutBeingHeldInMemory) {
  constexpr std::size_t kInflated = std::size_t(1) << 30;
  server.route("GET", "/bomb", [](const Request&) { return Reply::gzipBomb(kInflated); });
  const std::size_t peakBefore = peakResidentBytes();

  const auto error = transportError([&] { send(request("/bomb")); });
  EXPECT_EQ(error.kind(), HTTPTransportError::Kind::bodyTooLarge) << error.what();
  std::thread worker([&] {
    const auto blocking = transportError([&] { HTTPClient::shared().sendAndWait(request("/bomb")); });
    EXPECT_EQ(blocking.kind(), HTTPTransportError::Kind::bodyTooLarge) << blocking.what();
  });
  worker.join();

  EXPECT_LT(peakResidentBytes() - peakBefore, kInflated / 4) << "the inflated body was held";
}

TEST_F(HTTPClientTest, TheTimeoutEndsARequestThatGetsNoAnswer) {
  auto gate = server.holdAnswers("GET", "/hello");
  auto outgoing = request("/hello");
  outgoing.timeout = std::chrono::milliseconds(200);  // real time: the server holds its answer
  const auto error = transportError([&] { send(outgoing); });
  EXPECT_TRUE(error.isTimeout()) << error.what();
  gate->release();
}

TEST_F(HTTPClientTest, CancellingTheCallerEndsTheRequestAtOnce) {
  auto gate = server.holdAnswers("GET", "/hello");
  auto handle = spawn(MainExecutor::shared(), HTTPClient::shared().send(request("/hello")));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return server.requests().size() == 1; }));
  EXPECT_FALSE(handle.isDone());

  handle.cancel();
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return handle.isDone(); }));
  EXPECT_THROW(handle.wait(), CancellationError);
  gate->release();
  // The connection is gone: the next request still gets its answer on a fresh one.
  server.clearFaults();
  EXPECT_EQ(send(request("/hello")).body, "hello");
}

TEST_F(HTTPClientTest, AStreamDeliversChunksAsTheyAreSent) {
  auto stream = std::make_shared<ReplyStream>();
  HTTPStreamedResponse response = runOnMainUntilDone(openStream(stream));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.value("Content-Type"), "text/event-stream");

  for (std::string piece : {"data: one\n\n", "data: two\n\n"}) {
    stream->send(piece);
    const auto chunk = nextChunk(response.body);
    EXPECT_EQ(chunk, piece);
  }
  stream->finish();
  EXPECT_EQ(nextChunk(response.body), std::nullopt);
  EXPECT_NO_THROW(runOnMainUntilDone(response.finished()));
}

TEST_F(HTTPClientTest, AStreamCutShortEndsItsBodyWithATransportError) {
  auto stream = std::make_shared<ReplyStream>();
  HTTPStreamedResponse response = runOnMainUntilDone(openStream(stream));

  stream->send("data: partial\n\n");
  stream->abort();
  std::string received;
  for (;;) {
    auto chunk = nextChunk(response.body);
    if (!chunk) break;
    received += *chunk;
  }
  EXPECT_EQ(received, "data: partial\n\n");
  EXPECT_THROW(runOnMainUntilDone(response.finished()), HTTPTransportError);
}

// libcurl measures stalls in real time (it cannot run on the test clock), so these use a limit of a
// second against a server on 127.0.0.1 that stops sending.
TEST_F(HTTPClientTest, AStalledStreamWithoutATimeoutEndsWithATimeOut) {
  auto stream = std::make_shared<ReplyStream>();
  server.inject("GET", "/events", Fault::stallAfterHeaders());
  server.route("GET", "/events", [stream](const Request&) { return Reply::streamed(stream); });
  auto outgoing = request("/events");
  outgoing.timeout.reset();
  outgoing.stallTimeout = 1s;
  HTTPStreamedResponse response = runOnMainUntilDone(HTTPClient::shared().stream(std::move(outgoing)));
  EXPECT_EQ(response.status, 200);

  EXPECT_EQ(nextChunk(response.body), std::nullopt);
  try {
    runOnMainUntilDone(response.finished());
    ADD_FAILURE() << "the stalled stream finished";
  } catch (const HTTPTransportError& error) {
    EXPECT_TRUE(error.isTimeout()) << error.what();
  }
}

TEST_F(HTTPClientTest, AStalledWholeBodyAnswerEndsWithATimeOut) {
  server.inject("GET", "/hello", Fault::stallAfterHeaders());
  auto outgoing = request("/hello");
  outgoing.timeout.reset();
  outgoing.stallTimeout = 1s;
  const auto error = transportError([&] { send(outgoing); });
  EXPECT_TRUE(error.isTimeout()) << error.what();
}

TEST_F(HTTPClientTest, AStreamThatKeepsSendingOutlivesItsStallLimit) {
  auto stream = std::make_shared<ReplyStream>();
  server.route("GET", "/events", [stream](const Request&) { return Reply::streamed(stream); });
  auto outgoing = request("/events");
  outgoing.timeout.reset();
  outgoing.stallTimeout = 1s;
  HTTPStreamedResponse response = runOnMainUntilDone(HTTPClient::shared().stream(std::move(outgoing)));

  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 2500ms) {
    stream->send("data: tick\n\n");
    ASSERT_EQ(nextChunk(response.body), "data: tick\n\n");
    std::this_thread::sleep_for(250ms);  // real time: curl measures the stall
  }
  stream->finish();
  EXPECT_EQ(nextChunk(response.body), std::nullopt);
  EXPECT_NO_THROW(runOnMainUntilDone(response.finished()));
}

TEST_F(HTTPClientTest, DroppingTheBodyEndsTheStream) {
  auto stream = std::make_shared<ReplyStream>();
  std::optional<HTTPStreamedResponse> response = runOnMainUntilDone(openStream(stream));
  const Future<void> completion = response->completion;
  response.reset();
  EXPECT_THROW(completion.wait(), CancellationError);
  stream->send("data: late\n\n");  // nobody is listening; nothing breaks
}

TEST_F(HTTPClientTest, SendAndWaitBlocksAPlainThreadUntilTheAnswer) {
  std::optional<HTTPResponse> response;
  std::thread worker([&] { response = HTTPClient::shared().sendAndWait(request("/hello")); });
  worker.join();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "hello");
}

}  // namespace
}  // namespace tarvix
