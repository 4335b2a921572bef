/*
 * Runs real child processes behind a Connection and checks launching, message flow and the child's
 * end. The fixture's connect() launches the child, wraps its transport in framing and collects
 * incoming notifications, while the tests drive the main executor until what they wait for has
 * happened. The fixture keeps the transport as well, so that a test can signal the child and read
 * its status.
 */
#include "CommonTesting/TemporaryHome.h"
#include "JSONRPC/Connection.h"
#include "JSONRPC/ProcessTransport.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <mutex>

namespace tarvix::jsonrpc {
namespace {

class ProcessTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { MainExecutor::shared()->bindToCurrentThread(); }

  std::shared_ptr<Connection> connect(const ExecutionParameters& parameters) {
    process = ProcessTransport::launch(parameters);
    auto connection = Connection::make(std::make_shared<FramedTransport>(process), {"The child"});
    // Set before start(), so that no early notification is missed. The mutex guards the list that
    // waitForNotifications reads.
    connection->setNotificationHandler([this](const Notification& notification) {
      std::lock_guard lock(mutex);
      notifications.push_back(notification);
    });
    connection->start();
    return connection;
  }
  // Returns once at least this many have arrived. Tests assert the result before they index the
  // list.
  bool waitForNotifications(std::size_t count) {
    return MainExecutor::shared()->runUntil([&] {
      std::lock_guard lock(mutex);
      return notifications.size() >= count;
    });
  }

  std::shared_ptr<ProcessTransport> process;
  std::mutex mutex;
  std::vector<Notification> notifications;
};

TEST_F(ProcessTransportTest, MessagesTravelThroughTheChildsStandardInputAndOutput) {
  auto connection = connect({"/bin/cat", {}, std::nullopt, std::nullopt});
  // cat sends every frame back, so what is sent returns as an incoming notification. At 200 KiB
  // the text exceeds the usual 64 KiB Linux pipe buffer and must travel in several pieces.
  const std::string big(200 * 1024, 'y');
  connection->notify("ping", JSON{{"text", "h\xC3\xA9"}});
  connection->notify("big", JSON{{"text", big}});
  ASSERT_TRUE(waitForNotifications(2));
  EXPECT_EQ(notifications[0].method, "ping");
  EXPECT_EQ(notifications[0].params, (JSON{{"text", "h\xC3\xA9"}}));
  EXPECT_EQ(notifications[1].params->at("text").get<std::string>().size(), big.size());
  EXPECT_TRUE(process->isRunning());
}

TEST_F(ProcessTransportTest, EnvironmentAndWorkingDirectoryAreApplied) {
  const auto folder = testing::makeTemporaryDirectory("ProcessTransportTest");
  // The method name joins the variable and the folder's last component, so one notification proves
  // both settings. ${#body} matches the byte count as long as the body is ASCII. The final cat
  // keeps the child alive until its input closes.
  const std::string script = R"(body="{\"jsonrpc\":\"2.0\",\"method\":\"$GREETING-$(basename "$PWD")\"}"; )"
                             R"(printf 'Content-Length: %d\r\n\r\n%s' ${#body} "$body"; cat > /dev/null)";
  auto connection = connect({"/bin/sh",
                             {"-c", script},
                             std::map<std::string, std::string>{{"GREETING", "hello"}},
                             folder.string()});
  ASSERT_TRUE(waitForNotifications(1));
  EXPECT_EQ(notifications[0].method, "hello-" + folder.filename().string());
  std::filesystem::remove_all(folder);
}

TEST_F(ProcessTransportTest, AMissingExecutableCannotBeLaunched) {
  EXPECT_THROW(ProcessTransport::launch({"/nonexistent/agent", {}, std::nullopt, std::nullopt}),
               ProcessLaunchError);
}

TEST_F(ProcessTransportTest, KillingTheChildFailsThePendingRequestAtOnce) {
  auto connection = connect({"/bin/sh", {"-c", "cat > /dev/null"}, std::nullopt, std::nullopt});
  // The connection is a parameter, not a capture: a coroutine keeps its parameters in its own
  // frame, whereas captures would die with the lambda.
  auto ask = [](std::shared_ptr<Connection> connection) -> Task<JSON> {
    co_return co_await connection->sendRequest("never", nullptr);
  };
  auto handle = spawn(MainExecutor::shared(), ask(connection));
  // The kill must wait until the request is pending; otherwise the test could meet a failed send
  // instead.
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return connection->pendingRequestCount() == 1; }));
  ::kill(process->processID(), SIGKILL);
  ASSERT_TRUE(MainExecutor::shared()->runUntil([&] { return handle.isDone(); }));
  try {
    handle.wait();
    FAIL();
  } catch (const JSONRPCError& error) {
    EXPECT_EQ(error.kind(), JSONRPCError::Kind::serverUnavailable);
    EXPECT_STREQ(error.what(), "The child stopped running before it answered \"never\".");
  }
  EXPECT_FALSE(process->isRunning());
  ASSERT_TRUE(process->terminationStatus().has_value());
  EXPECT_TRUE(WIFSIGNALED(*process->terminationStatus()));
}

TEST_F(ProcessTransportTest, DestroyingTheTransportEndsTheChild) {
  auto transport = ProcessTransport::launch({"/bin/sh", {"-c", "sleep 30"}, std::nullopt, std::nullopt});
  // Read before the reset, as the transport is gone afterwards.
  const auto pid = transport->processID();
  transport.reset();
  // Signal 0 only asks whether the process exists. A dead child that nobody has waited for still
  // counts as existing, so -1 shows that it was reaped too.
  EXPECT_EQ(::kill(pid, 0), -1) << "the child was reaped";
}

}  // namespace
}  // namespace tarvix::jsonrpc
