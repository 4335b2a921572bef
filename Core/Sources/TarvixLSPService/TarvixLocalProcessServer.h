// The completion agent's process and link: it launches the agent with its standard input and output
// as the JSON-RPC link, lets a message through only while the agent runs, and records the ids of
// the completion requests it writes so that `cancelOngoingCompletionRequests()` can tell the agent
// to drop them.
//
// When the agent exits, for any reason, every request in flight fails at once with the
// server-unavailable error (it does not wait out its timeout), the connection is dropped, and every
// later message fails at once the same way. A link whose framing broke (the agent declared a length
// above the limit) is handled as the agent's exit, and the agent is told to end. Nothing relaunches
// the agent.
//
// The recorded ids are main-actor state: they are appended by main-executor tasks and read and
// cleared only there.
#pragma once

#include "JSONRPC/ProcessTransport.h"
#include "TarvixLSPService/CustomDataTransport.h"
#include "TarvixLSPService/CustomJSONRPCLanguageServer.h"

#include <mutex>
#include <vector>

namespace tarvix {

class TarvixLocalProcessServer final : public jsonrpc::Server,
                                       public std::enable_shared_from_this<TarvixLocalProcessServer> {
 public:
  /// Launches the agent. Throws `jsonrpc::ProcessLaunchError` when it cannot be started.
  static std::shared_ptr<TarvixLocalProcessServer> launch(const jsonrpc::ExecutionParameters& parameters);
  /// Terminates an agent that still runs.
  ~TarvixLocalProcessServer() override;

  Task<JSON> sendRequest(std::string method, JSON params, jsonrpc::RequestOptions options = {}) override;
  Task<void> sendNotification(std::string method, JSON params) override;

  jsonrpc::RequestHandler requestHandler() const override;
  void setRequestHandler(jsonrpc::RequestHandler handler) override;
  jsonrpc::NotificationHandler notificationHandler() const override;
  void setNotificationHandler(jsonrpc::NotificationHandler handler) override;

  /// Sends "$/cancelRequest" for every recorded completion id, in order, from the main executor, then
  /// empties the list (ids recorded meanwhile are dropped uncancelled). Returns at once, leaving the
  /// list, when the agent is not running. Never fails: a failed send is skipped.
  Task<void> cancelOngoingCompletionRequests();

  /// The connection; none once the agent has exited.
  std::shared_ptr<CustomJSONRPCLanguageServer> wrappedServer() const;
  bool isProcessRunning() const { return transport_->isRunning(); }
  pid_t processID() const { return transport_->processID(); }
  /// Called after the agent has exited, or its link broke, and the connection was dropped. Empty by
  /// default.
  void setTerminationHandler(std::function<void()> handler);

  /// The recorded completion ids. Main executor only.
  const std::vector<jsonrpc::RequestID>& ongoingCompletionRequestIDs() const;

 private:
  explicit TarvixLocalProcessServer(std::shared_ptr<jsonrpc::ProcessTransport> transport);
  void recordRequest(const OutgoingRequestView& request);
  void processExited();
  std::shared_ptr<CustomJSONRPCLanguageServer> runningServer() const;
  static Task<void> cancelOnMain(std::shared_ptr<TarvixLocalProcessServer> self,
                                 std::shared_ptr<CustomJSONRPCLanguageServer> connection);

  const std::shared_ptr<jsonrpc::ProcessTransport> transport_;
  std::shared_ptr<CustomDataTransport> customTransport_;
  mutable std::mutex mutex_;
  std::shared_ptr<CustomJSONRPCLanguageServer> wrappedServer_;
  std::function<void()> terminationHandler_;
  std::vector<jsonrpc::RequestID> ongoingCompletionRequestIDs_;  // main executor only
};

}  // namespace tarvix
