// The agent link when the agent stops reading: the stand-in completion agent (Peers/CompletionAgent)
// is stopped with SIGSTOP while requests are sent, from several threads. Timeouts run on the manual
// clock; what the other threads and the agent do is waited for with a bound in real time.
#include "CommonTesting/Eventually.h"
#include "CommonTesting/TemporaryHome.h"
#include "ErrorOf.h"
#include "JSONRPC/Connection.h"
#include "JSONRPC/ProcessTransport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>

using namespace std::chrono_literals;

namespace tarvix::jsonrpc {
namespace {

// Long enough that a caller that is not blocked has surely returned, even on a loaded machine.
constexpr auto kCallBound = 1s;
const std::string kMegabyte(1024 * 1024, 'm');

class StoppedPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    std::map<std::string, std::string> environment{{"TARVIX_AGENT_LOG", (folder / "agent.log").string()}};
    process =
        ProcessTransport::launch({std::getenv("TARVIX_COMPLETION_AGENT"), {}, environment, std::nullopt});
    connection = Connection::make(std::make_shared<FramedTransport>(process), {"The agent"});
    connection->start();
    stop();
  }
  void TearDown() override {
    ::kill(process->processID(), SIGCONT);
    connection->close();
    MainExecutor::shared()->runPending();
    std::filesystem::remove_all(folder);
  }

  void stop() {
    ::kill(process->processID(), SIGSTOP);
    ASSERT_TRUE(testing::eventually([this] { return processState() == 'T'; }));
  }
  void resume() { ::kill(process->processID(), SIGCONT); }
  char processState() const {
    std::ifstream stat("/proc/" + std::to_string(process->processID()) + "/stat");
    std::string pid, name;
    char state = '?';
    stat >> pid >> name >> state;
    return state;
  }

  // Makes the request on a thread of its own and hands back its task, or none when the call did
  // not return within `kCallBound` (the agent is then killed, so that the call ends).
  std::optional<Task<JSON>> requestFromAnotherThread(std::string method, JSON params,
                                                     RequestOptions options) {
    auto call =
        std::async(std::launch::async, [&] { return connection->sendRequest(method, params, options); });
    if (call.wait_for(kCallBound) != std::future_status::ready) {
      ::kill(process->processID(), SIGKILL);
      call.wait();
      return std::nullopt;
    }
    return call.get();
  }

  // The messages the agent has logged whole: a line it is still writing (a megabyte takes a while)
  // has no line break yet and is left for a later look.
  std::vector<JSON> received() const {
    std::vector<JSON> messages;
    std::ifstream log(folder / "agent.log");
    const std::string text(std::istreambuf_iterator<char>(log), {});
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      messages.push_back(JSON::parse(text.substr(start, end - start)));
    }
    return messages;
  }
  std::vector<std::string> receivedMethods() const {
    std::vector<std::string> methods;
    for (const auto& message : received()) methods.push_back(message.value("method", "(unparsed)"));
    return methods;
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  ScopedClock scopedClock{clock};
  std::filesystem::path folder = testing::makeTemporaryDirectory("StoppedPeerTest");
  std::shared_ptr<ProcessTransport> process;
  std::shared_ptr<Connection> connection;
};

TEST_F(StoppedPeerTest, ALargeRequestTimesOutOnTimeAndASmallOneFromAnotherThreadIsNotBlocked) {
  std::optional<Task<JSON>> large, small;
  std::thread first([&] {
    large = requestFromAnotherThread("notifyShown", JSON{{"text", kMegabyte}}, {1s});
  });
  std::thread second([&] { small = requestFromAnotherThread("modify", JSON{{"n", 1}}, {}); });
  first.join();
  second.join();
  ASSERT_TRUE(large && small) << "a caller was blocked by the stopped agent";

  auto largeReply = spawn(MainExecutor::shared(), std::move(*large));
  auto smallReply = spawn(MainExecutor::shared(), std::move(*small));
  clock->advance(999ms);
  EXPECT_FALSE(largeReply.isDone());
  clock->advance(1ms);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return largeReply.isDone(); }));
  const auto error = errorOf(largeReply);
  EXPECT_EQ(error.kind(), JSONRPCError::Kind::timedOut);
  EXPECT_FALSE(smallReply.isDone());

  // Continued, the agent gets both whole (the large one had begun) and answers the small one.
  resume();
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return smallReply.isDone(); }));
  EXPECT_EQ(smallReply.wait(), (JSON{{"code", 0}}));
  ASSERT_TRUE(testing::eventually([&] { return receivedMethods().size() >= 2; }));
  auto methods = receivedMethods();
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"modify", "notifyShown"}));
}

TEST_F(StoppedPeerTest, ARequestThatTimesOutBeforeAnyOfItIsWrittenIsDropped) {
  auto begun = requestFromAnotherThread("notifyShown", JSON{{"text", kMegabyte}}, {});
  auto waiting = requestFromAnotherThread("notifyAccepted", JSON{{"n", 1}}, {1s});
  ASSERT_TRUE(begun && waiting);
  auto waitingReply = spawn(MainExecutor::shared(), std::move(*waiting));
  clock->advance(1s);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return waitingReply.isDone(); }));
  EXPECT_EQ(errorOf(waitingReply).kind(), JSONRPCError::Kind::timedOut);

  resume();
  auto begunReply = spawn(MainExecutor::shared(), std::move(*begun));
  auto later = spawn(MainExecutor::shared(), connection->sendRequest("modify", JSON{{"n", 2}}));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return begunReply.isDone() && later.isDone(); }));
  EXPECT_EQ(later.wait(), (JSON{{"code", 0}}));
  EXPECT_EQ(receivedMethods(), (std::vector<std::string>{"notifyShown", "modify"}));
}

TEST_F(StoppedPeerTest, ARequestThatFindsTheQueueFullFailsAtOnce) {
  auto begun = requestFromAnotherThread("notifyShown", JSON{{"text", kMegabyte}}, {});
  ASSERT_TRUE(begun);
  const std::string tooMuch(ProcessTransport::kMaxQueuedBytes, 'q');
  // The refusal comes from the call itself: the manual clock never moves here, so the request cannot
  // have waited for its timeout.
  try {
    auto refused = connection->sendRequest("modify", JSON{{"text", tooMuch}}, {1s});
    FAIL() << "the request was queued";
  } catch (const JSONRPCError& error) {
    EXPECT_EQ(error.kind(), JSONRPCError::Kind::serverUnavailable);
    EXPECT_STREQ(error.what(), "The agent is not running.");
  }
  EXPECT_EQ(connection->pendingRequestCount(), 1u);
  EXPECT_EQ(clock->sleeperCount(), 0u) << "the refused request's timer was left behind";

  // Room is left for what fits; the agent, continued, answers it.
  auto fits = spawn(MainExecutor::shared(), connection->sendRequest("modify", JSON{{"n", 1}}));
  resume();
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return fits.isDone(); }));
  EXPECT_EQ(fits.wait(), (JSON{{"code", 0}}));
  auto begunReply = spawn(MainExecutor::shared(), std::move(*begun));
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return begunReply.isDone(); }));
}

}  // namespace
}  // namespace tarvix::jsonrpc
