// The engine link against the real stand-in engine: the handshake before the first send, the
// deadline of initialisation, one send at a time with its timeout from the write, the retry after
// a failed initialisation, the engine's exit and bad input from the engine.
#include "CommonTesting/TemporaryHome.h"
#include "EngineTestSupport.h"

#include <signal.h>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

/// Answers USER_DETAIL, so that the engine goes on to report that it is ready; records the rest.
class AnsweringReceiver final : public EngineMessageReceiver {
 public:
  // The lock is held while answer runs, and the tests take the same lock before they read the
  // vectors or the counter, so a callback on another thread cannot change them in the middle of a
  // check.
  void receiveEngineRequest(const jsonrpc::Request& request, const EngineAnswer& answer) override {
    std::lock_guard lock(mutex);
    methods.push_back(request.method);
    if (request.method == "USER_DETAIL") answer(JSON{{"status", "success"}, {"payload", JSON::object()}});
  }
  void receiveUserDetailError() override {
    std::lock_guard lock(mutex);
    ++userDetailErrors;
  }
  void receiveEngineStopped(const std::string& description) override {
    std::lock_guard lock(mutex);
    stops.push_back(description);
  }
  std::mutex mutex;
  std::vector<std::string> stops;
  std::vector<std::string> methods;
  int userDetailErrors = 0;
};

class EngineInitializingServerTest : public ::testing::Test {
 protected:
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }

  // The script is written before the launch, so the engine finds it as it starts. The receiver is
  // set before a test calls beginInitialization, because the handshake stalls unless USER_DETAIL
  // is answered. The 30 s default set here is what the tests' clock steps add up to: 29 s, then 1
  // s.
  std::shared_ptr<EngineInitialiezingServer> launch(std::optional<JSON> script = std::nullopt) {
    if (script) files.writeScript(*script);
    auto server = EngineInitialiezingServer::launch(JSON{{"capabilities", JSON::object()}},
                                                    testing::engineExecution(files));
    server->setDefaultTimeout(30s);
    server->setReceiver(receiver);
    return server;
  }

  // The send is made (and takes its place in the queue) when the task starts.
  static Task<JSON> send(std::shared_ptr<EngineInitialiezingServer> server, std::string method) {
    // The server is taken by value, so the coroutine keeps the link alive until its send has
    // ended.
    auto sending = server->sendRequest(std::move(method), JSON::object());
    co_return co_await std::move(sending);
  }

  // The order of the fields matters: files is built from home's path, so home must be constructed
  // first and destroyed last.
  testing::TemporaryHome home;
  testing::EngineFiles files{home.path()};
  std::shared_ptr<AnsweringReceiver> receiver = std::make_shared<AnsweringReceiver>();
};

TEST_F(EngineInitializingServerTest,
       TheFirstSendIsWrittenAfterInitializeInitializedAndTheEnginesReadyRequest) {
  auto server = launch();
  server->beginInitialization();
  EXPECT_EQ(server->state(), EngineInitialiezingServer::InitializingState::initializing);
  // The send is made while the state is still initializing, so it has to wait in the queue for the
  // whole handshake.
  const JSON result = runOnMainUntilDone(send(server, "TARVIX_PLUS_WEBVIEW_INIT_DATA"));
  EXPECT_EQ(result["status"], "success");
  // The engine reports that it is ready only after its user-detail request was answered.
  EXPECT_EQ(files.methods(), (std::vector<std::string>{"initialize", "initialized", "(user detail answered)",
                                                       "TARVIX_PLUS_WEBVIEW_INIT_DATA"}));
  EXPECT_EQ(server->state(), EngineInitialiezingServer::InitializingState::initialized);
  ASSERT_TRUE(server->serverCapabilities());
  EXPECT_EQ((*server->serverCapabilities())["textDocumentSync"], 0);
  // The first logged entry is initialize, and its params are the ones handed to launch, unchanged.
  EXPECT_EQ(files.entries()[0]["params"], JSON({{"capabilities", JSON::object()}}));
}

TEST_F(EngineInitializingServerTest,
       AnEngineThatNeverBecomesReadyFailsInitialisationThirtySecondsAfterTheWrite) {
  // The manual clock is installed before the launch, so the deadlines of this link are measured on
  // it and pass only when the test advances it.
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);
  auto server = launch(JSON{{"neverReady", true}});
  server->beginInitialization();
  // The waiting runs on the pool, which leaves the test thread free to move the clock.
  auto waiting = spawn(sharedPool(), server->sendRequest("TARVIX_PLUS_WEBVIEW_INIT_DATA", JSON::object()));
  // This log entry shows that initialize has been written and its deadline is running. Advancing
  // the clock earlier could spend the seconds before the deadline was set.
  ASSERT_TRUE(eventually([&] { return files.received("(user detail answered)"); }));
  clock->advance(29s);
  EXPECT_FALSE(waiting.isDone());
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return waiting.isDone(); }));
  try {
    waiting.wait();
    FAIL() << "the send succeeded";
  } catch (const jsonrpc::JSONRPCError& error) {
    EXPECT_EQ(error.kind(), jsonrpc::JSONRPCError::Kind::timedOut);
  }
  // The queued send fails along with the initialisation and never reaches the engine. The state
  // falls back to uninitialized, from which a later send can try again.
  EXPECT_FALSE(files.received("TARVIX_PLUS_WEBVIEW_INIT_DATA"));
  EXPECT_EQ(server->state(), EngineInitialiezingServer::InitializingState::uninitialized);
}

TEST_F(EngineInitializingServerTest, SendsGoOneAtATimeAndTimeOutThirtySecondsAfterTheirOwnWrite) {
  auto clock = std::make_shared<ManualClock>();
  ScopedClock scoped(clock);
  // Neither method gets a reply, so nothing but its timeout can end either send.
  auto server = launch(JSON{
      {"rules", {{{"method", "SLOW_A"}, {"noReply", true}}, {{"method", "SLOW_B"}, {"noReply", true}}}}});
  server->beginInitialization();
  // sendRequest is called here on the test thread, in argument position, so SLOW_A takes its place
  // in the queue before SLOW_B whatever order the pool runs the tasks in.
  auto first = spawn(sharedPool(), server->sendRequest("SLOW_A", JSON::object()));
  auto second = spawn(sharedPool(), server->sendRequest("SLOW_B", JSON::object()));
  ASSERT_TRUE(eventually([&] { return files.received("SLOW_A"); }))
      << ::testing::PrintToString(files.methods()) << " state " << static_cast<int>(server->state());
  EXPECT_FALSE(files.received("SLOW_B"));

  clock->advance(30s);
  ASSERT_TRUE(eventually([&] { return first.isDone(); }));
  EXPECT_THROW(first.wait(), jsonrpc::JSONRPCError);
  // SLOW_B is written when the clock stands at 30 s, so its deadline is 60 s. At 59 s it must
  // still be pending, although it was queued at 0. The test waits for the write before moving the
  // clock, or the step could come before the deadline is set.
  ASSERT_TRUE(eventually([&] { return files.received("SLOW_B"); }));
  clock->advance(29s);
  EXPECT_FALSE(second.isDone());
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return second.isDone(); }));
  EXPECT_THROW(second.wait(), jsonrpc::JSONRPCError);
}

TEST_F(EngineInitializingServerTest, AFailedInitialisationFailsTheSendsThatWaitedAndIsRetriedByTheNextSend) {
  // With "once" the error meets just the first initialize, so the second attempt goes through.
  auto server = launch(JSON{
      {"rules",
       {{{"method", "initialize"}, {"once", true}, {"error", {{"code", -1}, {"message", "not yet"}}}}}}});
  server->beginInitialization();
  const auto failure = testing::failureOf(send(server, "TARVIX_PLUS_WEBVIEW_INIT_DATA"));
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("not yet"), std::string::npos) << *failure;
  EXPECT_EQ(server->state(), EngineInitialiezingServer::InitializingState::uninitialized);

  const JSON result = runOnMainUntilDone(send(server, "TARVIX_PLUS_WEBVIEW_INIT_DATA"));
  EXPECT_EQ(result["status"], "success");
  const auto methods = files.methods();
  // Two handshakes but one data request: the send that failed with the first handshake was not
  // kept and sent again.
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "initialize"), 2);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "TARVIX_PLUS_WEBVIEW_INIT_DATA"), 1);
}

TEST_F(EngineInitializingServerTest, TheEnginesExitFailsInitialisationAndEveryQueuedSendAtOnce) {
  auto clock = std::make_shared<ManualClock>();  // nothing times out unless the test says so
  ScopedClock scoped(clock);
  // An engine that never reports ready holds both sends in the queue until it is killed.
  auto server = launch(JSON{{"neverReady", true}});
  server->beginInitialization();
  auto first = spawn(sharedPool(), server->sendRequest("A", JSON::object()));
  auto second = spawn(sharedPool(), server->sendRequest("B", JSON::object()));
  ASSERT_TRUE(eventually([&] { return files.received("(user detail answered)"); }));
  ASSERT_EQ(::kill(server->processID(), SIGKILL), 0);
  // The clock has not moved, so the sends can end only because the exit was noticed, not through a
  // timeout.
  ASSERT_TRUE(eventually([&] { return first.isDone() && second.isDone(); }));
  for (const auto* handle : {&first, &second}) {
    try {
      handle->wait();
      FAIL() << "a send succeeded";
    } catch (const jsonrpc::JSONRPCError& error) {
      EXPECT_EQ(error.kind(), jsonrpc::JSONRPCError::Kind::serverUnavailable) << error.what();
    }
  }
  // A send made after the exit fails at once with a fixed text; the link does not start another
  // engine.
  const auto later = testing::failureOf(send(server, "C"));
  EXPECT_EQ(later, "The chat engine is not running.");
}

TEST_F(EngineInitializingServerTest, GarbageFromTheEngineIsDroppedAndTheLinkStaysUp) {
  // The length is in bytes, which is what size() gives, so even a body that is not valid UTF-8 is
  // framed correctly.
  const auto frame = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // The frame is correct and its body is not JSON: the reader can skip exactly 5 bytes and stay in
  // step with the stream.
  const std::string garbage = frame("{{{{{");
  // The bytes ff and fe never occur in UTF-8, so this body fails on its encoding although its JSON
  // structure is whole.
  const std::string badUTF8 =
      frame("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"X\",\"params\":\"\xff\xfe\"}");
  const std::string noHeader = "hello\r\n\r\n";
  // The script is JSON text and cannot carry raw bytes such as ff, so the pieces travel as base64.
  const auto base64 = [](const std::string& text) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 3) {
      // The casts to unsigned char keep a byte such as ff from being sign-extended over the other
      // bits of the 24-bit group.
      const unsigned n = (static_cast<unsigned char>(text[i]) << 16) |
                         (i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) << 8 : 0) |
                         (i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0);
      out += table[(n >> 18) & 63];
      out += table[(n >> 12) & 63];
      // A missing byte becomes padding. The framed "{{{{{" is 26 bytes long, so its last group
      // starts at 24, holds two bytes and ends in one '='.
      out += i + 1 < text.size() ? table[(n >> 6) & 63] : '=';
      out += i + 2 < text.size() ? table[n & 63] : '=';
    }
    return out;
  };
  auto server = launch(JSON{{"raw", {base64(garbage), base64(badUTF8), base64(noHeader)}},
                            {"send", {{{"method", "USER_DETAIL_ERROR"}}}}});
  server->beginInitialization();
  const JSON result = runOnMainUntilDone(send(server, "TARVIX_PLUS_WEBVIEW_INIT_DATA"));
  EXPECT_EQ(result["status"], "success");
  EXPECT_TRUE(server->isEngineRunning());
  std::lock_guard lock(receiver->mutex);
  // The engine's well-formed message still arrived exactly once, so the bad input cost the link
  // none of its good messages.
  EXPECT_EQ(receiver->userDetailErrors, 1);
}

// A message longer than the link's bound, or a length that lies: the framing is lost, so the link
// ends at once (the clock never moves: nothing waits out a timeout), the engine is ended, and every
// send and the receiver hear what the engine sent.
TEST_F(EngineInitializingServerTest, ALengthAboveTheBoundBreaksTheLinkAndEndsTheEngineAtOnce) {
  struct Case {
    const char* name;
    JSON script;
    std::string sent;
  };
  // The bound is 64 * 1024 * 1024 = 67108864 bytes, and the second case is one byte above it. The
  // first length does not fit in 32 bits, yet the error must repeat it in full.
  for (const auto& test : std::vector<Case>{
           {"a lying length",
            {{"rules", {{{"method", "LIE"}, {"rawBytes", "Content-Length: 99999999999\r\n\r\n"}}}}},
            "a Content-Length of 99999999999 bytes"},
           {"an oversized message",
            {{"oversizedBytes", 64 * 1024 * 1024 + 1}},
            "a Content-Length of 67108865 bytes"},
       }) {
    SCOPED_TRACE(test.name);
    auto clock = std::make_shared<ManualClock>();
    ScopedClock scoped(clock);
    // Each case needs a fresh receiver, set before launch hands it to the server, because the
    // stops are compared as a whole and must hold one entry.
    receiver = std::make_shared<AnsweringReceiver>();
    auto server = launch(test.script);
    server->beginInitialization();
    auto first = spawn(sharedPool(), server->sendRequest("LIE", JSON::object()));
    auto second = spawn(sharedPool(), server->sendRequest("B", JSON::object()));
    ASSERT_TRUE(eventually([&] { return first.isDone() && second.isDone(); }));
    const std::string broken =
        "The chat engine sent " + test.sent + ", above the limit of 67108864: the link is broken.";
    for (const auto* handle : {&first, &second}) {
      try {
        handle->wait();
        // ADD_FAILURE does not leave the function as FAIL does, so the second send and the
        // engine's end are still checked.
        ADD_FAILURE() << "a send succeeded";
      } catch (const jsonrpc::JSONRPCError& error) {
        EXPECT_EQ(error.kind(), jsonrpc::JSONRPCError::Kind::serverUnavailable) << error.what();
        const std::string text = error.what();
        // Both texts are accepted, because a send may be waiting when the link breaks or may be
        // made just after it.
        EXPECT_TRUE(text == broken || text == "The chat engine is not running.") << text;
      }
    }
    // The receiver may hear of the stop later than the sends do. The predicate locks anew at each
    // poll, so the callback can get in between.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(receiver->mutex);
      return !receiver->stops.empty();
    }));
    {
      std::lock_guard lock(receiver->mutex);
      // Exactly one report is expected: the end of the engine that follows the broken link must
      // not be reported as a second stop.
      EXPECT_EQ(receiver->stops, std::vector<std::string>{broken});
    }
    EXPECT_TRUE(eventually([&] { return !server->isEngineRunning(); })) << "the engine was left running";
  }
}

// What ended the engine is named: its exit status or its signal.
TEST_F(EngineInitializingServerTest, AnEngineThatStopsSaysHow) {
  // The engine leaves with status 3 on QUIT instead of replying, so the send fails and the
  // receiver gets the status.
  auto server = launch(JSON{{"rules", {{{"method", "QUIT"}, {"exit", 3}}}}});
  server->beginInitialization();
  EXPECT_TRUE(testing::failureOf(send(server, "QUIT")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(receiver->mutex);
    return !receiver->stops.empty();
  }));
  std::lock_guard lock(receiver->mutex);
  EXPECT_EQ(receiver->stops, std::vector<std::string>{"The chat engine exited with status 3."});
}

TEST_F(EngineInitializingServerTest, TheHandshakeIsTheServersOwn) {
  auto server = launch();
  // Both calls throw directly, with no task awaited and no initialisation begun, so the reserved
  // names are refused before anything is queued.
  EXPECT_THROW(server->sendRequest("initialize", JSON::object()), std::logic_error);
  EXPECT_THROW(server->sendNotification("initialized", JSON::object()), std::logic_error);
}

}  // namespace
}  // namespace tarvix
