/*
 * Feeds method names and JSON params straight into the notification router and checks whether the
 * name was claimed, how it was acknowledged, and what reached the toasts, the generation handler
 * or the info log. No message crosses the in-memory transport, which is there because the
 * connection has to be built on one. A single connection serves a whole test, so what it
 * remembers, such as whether an index job is running, carries over between route calls and their
 * order matters.
 */
#include "JSONRPC/InMemoryTransport.h"
#include "TarvixLSPService/AgentNotifications.h"
#include "TarvixLSPService/CustomJSONRPCLanguageServer.h"
#include "Toast/ToastDependencies.h"

#include <gtest/gtest.h>

namespace tarvix {
namespace {

class RecordingToastController final : public ToastController {
 public:
  RecordingToastController() : ToastController({}) {}
  void toast(std::string content, ToastLevel level, std::optional<std::string> namespace_) override {
    toasts.push_back({std::move(content), level, std::move(namespace_)});
  }
  struct Raised {
    std::string content;
    ToastLevel level;
    std::optional<std::string> namespace_;
  };
  std::vector<Raised> toasts;
};

class AgentNotificationsTest : public ::testing::Test {
 protected:
  // The default member initialisers have run before this body, so the recording controller is
  // already in the dependency scope when the connection is made. Storing serverEnd keeps the far
  // end of the pair alive as long as the fixture.
  AgentNotificationsTest() {
    auto [clientEnd, serverEnd] = jsonrpc::makeInMemoryTransportPair();
    peerEnd = serverEnd;
    connection = CustomJSONRPCLanguageServer::make(std::make_shared<jsonrpc::FramedTransport>(clientEnd));
  }

  struct Outcome {
    bool handled;
    // Adds 1 for a call without an error and 100 for one with an error: 1 is exactly one clean
    // acknowledgement, 0 is none, 2 would be a double one and 100 a single failed one.
    int acknowledged;
  };
  Outcome route(const std::string& method, const std::optional<JSON>& params = std::nullopt) {
    int acknowledged = 0;
    const bool handled = handleAgentNotification(
        method, params, [&](std::exception_ptr error) { acknowledged += error ? 100 : 1; }, *connection);
    return {handled, acknowledged};
  }

  std::shared_ptr<RecordingToastController> toasts = std::make_shared<RecordingToastController>();
  // Declared after toasts because members are initialised in order and this lambda hands that
  // pointer on.
  DependencyScope scope{
      [this](DependencyValues& values) { values.set<ToastControllerDependencyKey>(toasts); }};
  std::shared_ptr<jsonrpc::ByteTransport> peerEnd;
  std::shared_ptr<CustomJSONRPCLanguageServer> connection;
};

JSON indexResult(bool running) {
  return WorkspaceIndexResult{"r", "/w", running, running ? 10 : 100, "s", "v"}.toJSON();
}

TEST_F(AgentNotificationsTest, RoutingTable) {
  struct Case {
    std::string method;
    bool handled;
    int acknowledged;
  };
  // Names match by exact case: GenerateStream is claimed, generateStream is not. The rows are sent
  // without params, so a missing payload does not stop a name from being claimed. indexJobProgress
  // is the one claimed name that leaves the acknowledgement uncalled.
  const std::vector<Case> cases = {
      {"GenerateStream", true, 1},
      {"indexJobProgress", true, 0},
      {"window/logMessage", true, 1},
      {"LogMessage", true, 1},
      {"statusNotification", true, 1},
      {"featureFlagsNotification", true, 1},
      {"showNotification", true, 1},
      {"generateStream", false, 0},
      {"window/showMessage", false, 0},
      {"indexjobprogress", false, 0},
      {"", false, 0},
  };
  for (const auto& testCase : cases) {
    const auto outcome = route(testCase.method);
    EXPECT_EQ(outcome.handled, testCase.handled) << testCase.method;
    EXPECT_EQ(outcome.acknowledged, testCase.acknowledged) << testCase.method;
  }
}

TEST_F(AgentNotificationsTest, GenerationPiecesReachTheHandlerAndBadOnesBecomeAnErrorItem) {
  EXPECT_TRUE(route("GenerateStream", JSON{{"status", "data"}}).handled) << "no handler: dropped";
  std::vector<GenerationNotificationItem> items;
  connection->setGenerateStreamHandler(
      [&](const GenerationNotificationItem& item) { items.push_back(item); });
  route("GenerateStream", JSON{{"status", "data"}, {"requestId", "r1"}, {"data", "data:{}"}});
  // This message has no status and the next has no params at all; each still yields one item,
  // which makes three with the good one.
  route("GenerateStream", JSON{{"requestId", "r1"}});
  route("GenerateStream");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].status, GenerationNotificationStatus::data);
  EXPECT_EQ(items[0].requestId, "r1");
  for (std::size_t index : {1u, 2u}) {
    EXPECT_EQ(items[index].status, GenerationNotificationStatus::error);
    EXPECT_EQ(items[index].message, std::string(kGenerationFailedText));
    // The bad message did carry requestId r1, but nothing from a payload that fails to decode is
    // copied into the error item.
    EXPECT_FALSE(items[index].requestId.has_value());
    EXPECT_FALSE(items[index].data.has_value());
  }
}

TEST_F(AgentNotificationsTest, IndexToastsOnlyWhenRunningChanges) {
  route("indexJobProgress", indexResult(false));
  EXPECT_TRUE(toasts->toasts.empty()) << "false first gives none";
  route("indexJobProgress", indexResult(true));
  route("indexJobProgress", indexResult(true));
  ASSERT_EQ(toasts->toasts.size(), 1u) << "true, true gives one";
  EXPECT_EQ(toasts->toasts[0].content, std::string(kIndexJobStartedText));
  EXPECT_EQ(toasts->toasts[0].level, ToastLevel::info);
  EXPECT_FALSE(toasts->toasts[0].namespace_.has_value());
  route("indexJobProgress", JSON{{"running", false}});  // undecodable: ignored
  route("indexJobProgress", indexResult(false));
  ASSERT_EQ(toasts->toasts.size(), 2u);
  EXPECT_EQ(toasts->toasts[1].content, std::string(kIndexJobFinishedText));
  EXPECT_FALSE(connection->isIndexJobRunning());
}

TEST_F(AgentNotificationsTest, ShowNotificationIsLogged) {
  std::vector<std::string> lines;
  // Set before routing, since the test expects both lines: params appear as compact JSON, and
  // absent params as the word nil.
  connection->setInfoLog([&](const std::string& line) { lines.push_back(line); });
  route("showNotification", JSON{{"message", "hello"}});
  route("showNotification");
  EXPECT_EQ(lines,
            (std::vector<std::string>{R"(showNotification: {"message":"hello"})", "showNotification: nil"}));
}

}  // namespace
}  // namespace tarvix
