/*
 * Exercises a JSON-RPC connection against a second connection in the same process, joined to it by
 * an in-memory pipe. A request runs from the client through the framing to the peer's handler,
 * which records the method and then answers, fails or holds the reply, while the test runs the
 * main executor until the result is in. The raw server end of the pipe is kept as well, so that
 * tests can write broken bytes past the peer or close the link. Timeout tests install a manual
 * clock before they send. The last group puts an initializing server in front of the client and
 * checks when the handshake is made.
 */
#include "ErrorOf.h"
#include "JSONRPC/Connection.h"
#include "JSONRPC/InMemoryTransport.h"
#include "JSONRPC/InitializingServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

using namespace std::chrono_literals;

namespace tarvix::jsonrpc {
namespace {

// A client connection and, at the other end of an in-memory pipe, a peer connection playing the
// server; the peer records every method it receives.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests start their tasks on the main executor and run it by hand, so it has to belong to
    // this thread before anything is spawned.
    MainExecutor::shared()->bindToCurrentThread();
    auto [clientEnd, serverEnd] = makeInMemoryTransportPair();
    // The same end that the peer's transport uses. Writing to it skips the peer's framing, and
    // closing it looks to the client like a server that went away.
    serverBytes = serverEnd;
    // The name given here opens the error texts, such as "The test server is not running."
    client = Connection::make(std::make_shared<FramedTransport>(clientEnd), {"The test server"});
    peer = Connection::make(std::make_shared<FramedTransport>(serverEnd));
    peer->setNotificationHandler([this](const Notification& notification) { record(notification.method); });
    peer->setRequestHandler([this](const Request& request, const Responder& responder) {
      record(request.method);
      // A request without params is echoed as null, because a reply needs some result.
      if (request.method == "echo") responder.reply(request.params.value_or(nullptr));
      if (request.method == "fail") responder.replyError({1004, "cancelled by server", JSON("detail")});
      // Keeping a copy of the responder leaves the request open. If the last copy were dropped,
      // the connection would answer with an internal error.
      if (request.method == "hold") held.push_back(responder);
    });
    // Both sides start only after the peer's handlers are set, so no message can arrive before
    // there is something to take it.
    client->start();
    peer->start();
  }

  void record(const std::string& method) {
    std::lock_guard lock(mutex);
    received.push_back(method);
  }
  std::vector<std::string> receivedMethods() {
    std::lock_guard lock(mutex);
    return received;
  }
  bool waitForReceived(std::size_t count) {
    // Runs the main executor while it waits, so that tasks and handlers queued there get their
    // turn. It is met by more messages too, so tests that rule out extra ones compare the whole
    // list.
    return MainExecutor::shared()->runUntil([&] { return receivedMethods().size() >= count; });
  }

  std::shared_ptr<ByteTransport> serverBytes;
  std::shared_ptr<Connection> client;
  std::shared_ptr<Connection> peer;
  std::mutex mutex;
  std::vector<std::string> received;
  std::vector<Responder> held;
};

// The arguments are taken by value and so live in the coroutine's frame. The task starts later and
// suspends until the reply, when references to the caller's temporaries would be dangling.
Task<JSON> request(std::shared_ptr<Server> server, std::string method, JSON params) {
  co_return co_await server->sendRequest(std::move(method), std::move(params));
}

TEST_F(ConnectionTest, RequestRoundTrip) {
  // The é takes two bytes in UTF-8, so the length in the frame has to count bytes and not
  // characters, or the body would be cut short.
  auto result = runOnMainUntilDone(request(client, "echo", JSON{{"text", "h\xC3\xA9"}}));
  EXPECT_EQ(result, (JSON{{"text", "h\xC3\xA9"}}));
  // The entry for an answered request has to be removed, or the table would grow with each call.
  EXPECT_EQ(client->pendingRequestCount(), 0u);
}

TEST_F(ConnectionTest, ServerErrorCarriesCodeMessageAndData) {
  // Started as a task instead of run to its result, so that the failure stays in the handle for
  // errorOf to take apart.
  auto handle = spawn(MainExecutor::shared(), request(client, "fail", nullptr));
  MainExecutor::shared()->runUntil([&] { return handle.isDone(); });
  auto error = errorOf(handle);
  EXPECT_EQ(error.kind(), JSONRPCError::Kind::serverError);
  EXPECT_EQ(error.code(), 1004);
  EXPECT_EQ(error.serverMessage(), "cancelled by server");
  EXPECT_EQ(error.data(), JSON("detail"));
}

TEST_F(ConnectionTest, RequestTimesOutOnTheClock) {
  auto clock = std::make_shared<ManualClock>();
  // Has to be in place before the request is sent, so that its timeout sleeps on the manual clock
  // and not in real time.
  ScopedClock scoped{clock};
  client->setDefaultTimeout(30s);
  auto handle = spawn(MainExecutor::shared(), request(client, "hold", nullptr));
  // The peer must have the request before the clock moves: the timeout should hit a request that
  // was sent and is waiting.
  ASSERT_TRUE(waitForReceived(1));
  clock->advance(29s);
  EXPECT_FALSE(handle.isDone());
  clock->advance(1s);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(errorOf(handle).kind(), JSONRPCError::Kind::timedOut);
  EXPECT_EQ(client->pendingRequestCount(), 0u);
  // The timeout leaves no sleeper behind, just as it leaves no pending request.
  EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST_F(ConnectionTest, PerRequestTimeoutOverridesTheDefault) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped{clock};
  client->setDefaultTimeout(30s);
  // The connection is a parameter and not a capture, because a coroutine reads captures from the
  // lambda object, which may be gone when it resumes.
  auto timed = [](std::shared_ptr<Connection> connection) -> Task<JSON> {
    co_return co_await connection->sendRequest("hold", nullptr, RequestOptions{100ms});
  };
  auto handle = spawn(MainExecutor::shared(), timed(client));
  ASSERT_TRUE(waitForReceived(1));
  // Far below the default of 30 s, so only the timeout of this request can have fired.
  clock->advance(100ms);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return handle.isDone(); }));
  EXPECT_EQ(errorOf(handle).kind(), JSONRPCError::Kind::timedOut);
}

TEST_F(ConnectionTest, CancelledCallerEndsAtOnceAndNothingIsSentForIt) {
  auto handle = spawn(MainExecutor::shared(), request(client, "hold", nullptr));
  ASSERT_TRUE(waitForReceived(1));
  handle.cancel();
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return handle.isDone(); }));
  // The caller gets a cancellation and not a JSONRPCError, so it can tell its own decision from a
  // failure of the server.
  EXPECT_THROW(handle.wait(), CancellationError);
  EXPECT_EQ(client->pendingRequestCount(), 0u);

  held.at(0).reply("late");  // dropped: nobody waits for it
  // Serves as a marker. The pipe keeps the order, so a message sent because of the cancellation
  // would have been recorded before the ping.
  client->notify("ping", nullptr);
  ASSERT_TRUE(waitForReceived(2));
  EXPECT_EQ(receivedMethods(), (std::vector<std::string>{"hold", "ping"}));
}

TEST_F(ConnectionTest, CancelRequestIsSentOnlyWhenAsked) {
  // No request with this id is pending: the notice goes out on request, whatever the connection is
  // waiting for.
  client->sendCancelRequest(RequestID("a1"));
  ASSERT_TRUE(waitForReceived(1));
  EXPECT_EQ(receivedMethods(), std::vector<std::string>{"$/cancelRequest"});
}

TEST_F(ConnectionTest, NotificationsBothWays) {
  std::vector<Notification> fromServer;
  // Set after the start, which works here because the peer sends nothing to the client before its
  // notify below.
  client->setNotificationHandler(
      [&](const Notification& notification) { fromServer.push_back(notification); });
  client->notify("textDocument/didOpen", JSON{{"textDocument", {{"version", 0}}}});
  peer->notify("window/logMessage", JSON{{"message", "hi"}});
  // The two directions are independent, so each is awaited on its own.
  ASSERT_TRUE(waitForReceived(1));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return !fromServer.empty(); }));
  EXPECT_EQ(fromServer[0].method, "window/logMessage");
  EXPECT_EQ(fromServer[0].params, (JSON{{"message", "hi"}}));
}

TEST_F(ConnectionTest, RequestsFromTheServerGetAReply) {
  // Unhandled: method not found.
  auto unhandled = spawn(MainExecutor::shared(), request(peer, "workspace/configuration", nullptr));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return unhandled.isDone(); }));
  auto error = errorOf(unhandled);
  // Without a handler the client still has to reply, or the peer would wait until its timeout.
  EXPECT_EQ(error.code(), ErrorCode::methodNotFound);

  // Replaces the default reply for requests that come from now on.
  client->setRequestHandler([](const Request& request, const Responder& responder) {
    responder.reply(JSON{{"asked", request.method}});
  });
  auto handled = runOnMainUntilDone(request(peer, "workspace/configuration", nullptr));
  EXPECT_EQ(handled, (JSON{{"asked", "workspace/configuration"}}));

  // A handler that drops its responder still answers, with an internal error.
  client->setRequestHandler([](const Request&, const Responder&) {});
  auto dropped = spawn(MainExecutor::shared(), request(peer, "x", nullptr));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return dropped.isDone(); }));
  EXPECT_EQ(errorOf(dropped).code(), ErrorCode::internalError);
}

TEST_F(ConnectionTest, ServerGoingAwayFailsEveryPendingRequestAtOnce) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped{clock};
  client->setDefaultTimeout(30s);
  std::vector<TaskHandle<JSON>> handles;
  // Several requests, to show that the end of the link reaches all of them and not just the oldest
  // or the latest.
  for (int index = 0; index < 3; ++index)
    handles.push_back(spawn(MainExecutor::shared(), request(client, "hold", nullptr)));
  ASSERT_TRUE(waitForReceived(3));

  // The peer holds all three responders, so no reply can get ahead of the close.
  serverBytes->close();
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] {
    return std::all_of(handles.begin(), handles.end(), [](auto& handle) { return handle.isDone(); });
  }));
  for (auto& handle : handles) {
    auto error = errorOf(handle);
    EXPECT_EQ(error.kind(), JSONRPCError::Kind::serverUnavailable);
    // Each error names the method it was waiting for, while a request sent after the end gets a
    // different text, below.
    EXPECT_STREQ(error.what(), "The test server stopped running before it answered \"hold\".");
  }
  EXPECT_EQ(clock->sleeperCount(), 0u) << "the timeouts were stopped, not waited out";

  auto later = spawn(MainExecutor::shared(), request(client, "echo", nullptr));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return later.isDone(); }));
  EXPECT_STREQ(errorOf(later).what(), "The test server is not running.");
  EXPECT_FALSE(client->isRunning());
  // A notification has no reply to carry an error, so the failure is thrown straight at the
  // sender.
  EXPECT_THROW(client->notify("x", nullptr), JSONRPCError);
}

// A lying length from a server that still runs: waiting out the timeouts would be all that is left,
// so the link ends at once, every pending request fails saying why, and so does every later send.
TEST_F(ConnectionTest, ALengthAboveTheLimitBreaksTheLinkAndFailsWhatIsPendingAtOnce) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped{clock};
  client->setDefaultTimeout(30s);
  // The reader's thread fails the pending requests, then tells the owner.
  std::atomic<bool> closed = false;
  // Set on the reader's thread and read on this one, hence the atomic.
  client->setCloseHandler([&] { closed = true; });
  std::vector<TaskHandle<JSON>> handles;
  for (int index = 0; index < 2; ++index)
    handles.push_back(spawn(MainExecutor::shared(), request(client, "hold", nullptr)));
  ASSERT_TRUE(waitForReceived(2));

  // Only the header is needed: the length is refused before any body is read. A reader that
  // believed it would wait for almost 100 GB and take each later message for part of the body.
  serverBytes->write("Content-Length: 99999999999\r\n\r\n");
  // A well-formed reply with an id that a waiting request may have. It must not be delivered,
  // because after a false length nobody can tell where the next message begins.
  serverBytes->write(frame(R"({"id":1,"jsonrpc":"2.0","result":1})"));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] {
    return std::all_of(handles.begin(), handles.end(), [](auto& handle) { return handle.isDone(); });
  }));
  // The limit in the text is 64 MiB, 64 × 1024 × 1024 = 67108864.
  const std::string broken =
      "The test server sent a Content-Length of 99999999999 bytes, above the limit of 67108864: the link is "
      "broken.";
  for (auto& handle : handles) {
    auto error = errorOf(handle);
    EXPECT_EQ(error.kind(), JSONRPCError::Kind::serverUnavailable);
    EXPECT_EQ(error.what(), broken);
  }
  EXPECT_EQ(clock->sleeperCount(), 0u) << "the timeouts were stopped, not waited out";
  // Awaited separately, because the requests fail before the close handler is called.
  EXPECT_TRUE(MainExecutor::shared()->runUntil([&] { return closed.load(); }))
      << "the owner saw the link close";
  EXPECT_FALSE(client->isRunning());
  EXPECT_TRUE(MainExecutor::shared()->runUntil([&] { return !serverBytes->isOpen(); }))
      << "the link was closed";

  auto later = spawn(MainExecutor::shared(), request(client, "echo", nullptr));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return later.isDone(); }));
  // The cause is remembered: a later request gets the same text and not the plain "is not
  // running".
  EXPECT_EQ(errorOf(later).what(), broken);
}

TEST_F(ConnectionTest, SendingBeforeStartFails) {
  // A pair of its own, since the fixture's client is already started. The other end stays in
  // scope, so the link is not down for want of a partner.
  auto [a, b] = makeInMemoryTransportPair();
  auto idle = Connection::make(std::make_shared<FramedTransport>(a), {"The idle server"});
  try {
    idle->notify("x", nullptr);
    // Reached only if notify returns, which would mean that the message was dropped without a
    // word.
    FAIL();
  } catch (const JSONRPCError& error) {
    EXPECT_EQ(error.kind(), JSONRPCError::Kind::serverUnavailable);
    EXPECT_STREQ(error.what(), "The idle server has not been started.");
  }
}

TEST_F(ConnectionTest, UndecodableBodiesAreReportedAndTheLinkGoesOn) {
  std::vector<std::string> problems;
  client->setDecodingErrorHandler([&](const JSONRPCError& error) { problems.push_back(error.what()); });
  // The frame is sound but the body is not JSON, so the reader knows where the next message starts
  // and can go on.
  serverBytes->write(frame("{not json"));
  // Here the length itself cannot be read, unlike the one above the limit, which is readable and
  // ends the link.
  serverBytes->write("Content-Length: nope\r\n\r\n");
  // A reply that matches no request is dropped and is not counted as a decoding problem, which is
  // why two are expected below.
  serverBytes->write(frame(R"({"id":999,"jsonrpc":"2.0","result":1})"));  // an id nobody waits for
  // Comes after the bad input on the same pipe, so once its reply is in, everything before it has
  // been dealt with and the count is final.
  auto result = runOnMainUntilDone(request(client, "echo", JSON(5)));
  EXPECT_EQ(result, JSON(5));
  EXPECT_EQ(problems.size(), 2u);
  EXPECT_TRUE(client->isRunning());
}

TEST_F(ConnectionTest, MessageLoggingMasksSecrets) {
  std::vector<std::string> lines;
  std::mutex linesMutex;
  client->setLogSink([&](const std::string& line) {
    // The lines may come from the sender's thread or the reader's, so the list is locked.
    std::lock_guard lock(linesMutex);
    lines.push_back(line);
  });
  // Values are masked by key, at any depth: here licence lies inside config, and its neighbour ide
  // stays readable.
  client->setLogMask(maskingValues({"licence"}));
  // Sent while logging is still off, so it adds no line. Otherwise there would be three below.
  client->notify("quiet", JSON{{"licence", "secret-key"}});
  client->setMessageLogging(true);
  runOnMainUntilDone(
      request(client, "echo", JSON{{"config", {{"licence", "secret-key"}, {"ide", "xcode"}}}}));
  std::lock_guard lock(linesMutex);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      R"(send: {"id":1,"jsonrpc":"2.0","method":"echo","params":{"config":{"ide":"xcode","licence":"***"}}})");
  EXPECT_EQ(lines[1],
            R"(receive: {"id":1,"jsonrpc":"2.0","result":{"config":{"ide":"xcode","licence":"***"}}})");
}

// MARK: Initializing server

TEST_F(ConnectionTest, InitializeComesBeforeTheFirstMessageThenInitialized) {
  std::atomic<int> provided{0};
  // Takes the place of the fixture's handler and holds back the reply to initialize, so that the
  // test can look at the state in between.
  peer->setRequestHandler([this](const Request& request, const Responder& responder) {
    record(request.method);
    if (request.method == "initialize") {
      held.push_back(responder);  // answered below, once the other messages wait
      return;
    }
    responder.reply(request.params.value_or(nullptr));
  });
  auto server = InitializingServer::make(client, [&] {
    ++provided;
    return JSON{{"processId", 1}};
  });
  auto notify = [](std::shared_ptr<Server> server) -> Task<void> {
    co_await server->sendNotification("textDocument/didOpen", JSON::object());
  };
  // Two messages are sent while no handshake has been made. Both have to wait for the same one,
  // which the count of provided params checks later.
  auto first = spawn(MainExecutor::shared(), request(server, "echo", JSON(1)));
  auto second = spawn(MainExecutor::shared(), notify(server));
  ASSERT_TRUE(waitForReceived(1));
  // Gives the second task its turn as well. If it did not wait for the handshake, its message or
  // another initialize could show up in the list.
  MainExecutor::shared()->runPending();
  EXPECT_EQ(receivedMethods(), std::vector<std::string>{"initialize"});

  held.at(0).reply(JSON{{"capabilities", JSON::object()}});
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return first.isDone() && second.isDone(); }));
  EXPECT_EQ(first.wait(), JSON(1));
  ASSERT_TRUE(waitForReceived(4)) << "the notification was written; the peer reads it a moment later";
  auto methods = receivedMethods();
  ASSERT_EQ(methods.size(), 4u);
  // Only the places of the handshake are checked. The two waiting messages follow in an order that
  // the test leaves open.
  EXPECT_EQ(methods[0], "initialize");
  EXPECT_EQ(methods[1], "initialized");
  EXPECT_EQ(provided.load(), 1);
  EXPECT_EQ(server->initializeResult(), (JSON{{"capabilities", JSON::object()}}));

  // The handshake is done, so this adds one entry, the echo itself, to the four before.
  runOnMainUntilDone(request(server, "echo", JSON(2)));
  EXPECT_EQ(receivedMethods().size(), 5u) << "no second handshake";
}

TEST_F(ConnectionTest, FailedInitializeFailsTheWaitingMessagesAndIsTriedAgain) {
  std::atomic<int> attempts{0};
  peer->setRequestHandler([&](const Request& request, const Responder& responder) {
    record(request.method);
    // The counter is raised only for initialize, because && stops at the first false. The first
    // attempt sees 0 and fails, the second sees 1 and is answered.
    if (request.method == "initialize" && attempts++ == 0) {
      responder.replyError({ErrorCode::internalError, "not yet", {}});
      return;
    }
    responder.reply(JSON::object());
  });
  auto server = InitializingServer::make(client, [] { return JSON::object(); });
  auto failed = spawn(MainExecutor::shared(), request(server, "echo", nullptr));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return failed.isDone(); }));
  EXPECT_EQ(errorOf(failed).serverMessage(), "not yet");
  runOnMainUntilDone(request(server, "echo", nullptr));
  // One echo only: the message that waited on the failed handshake was never sent, and the new one
  // came after a full second handshake.
  EXPECT_EQ(receivedMethods(), (std::vector<std::string>{"initialize", "initialize", "initialized", "echo"}));
}

TEST_F(ConnectionTest, InitializingServerAppliesItsDefaultTimeoutToTheHandshake) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped{clock};
  peer->setRequestHandler([this](const Request& request, const Responder& responder) {
    record(request.method);
    held.push_back(responder);
  });
  auto server = InitializingServer::make(client, [] { return JSON::object(); });
  // Set on the wrapper and not on the client, so the limit has to be passed on to the initialize
  // request it sends by itself.
  server->setDefaultTimeout(30s);
  auto handle = spawn(MainExecutor::shared(), request(server, "echo", nullptr));
  ASSERT_TRUE(waitForReceived(1));
  // The peer having the request does not prove that the timeout is already asleep, so the clock
  // waits for it as well.
  ASSERT_TRUE(clock->waitForSleepers(1));
  clock->advance(30s);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return handle.isDone(); }));
  // The echo was never sent, yet its caller gets the timeout of the handshake it was waiting for.
  EXPECT_EQ(errorOf(handle).kind(), JSONRPCError::Kind::timedOut);
}

}  // namespace
}  // namespace tarvix::jsonrpc
