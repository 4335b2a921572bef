// The JSON-RPC connection to the completion agent. Every notification from the agent is offered
// first to `handleAgentNotification`, which handles the agent's own ("GenerateStream",
// "indexJobProgress", log and status messages); what it declines is ignored. Requests from the agent
// get the connection's default answer (method not found). Secrets never reach the message log: the
// access key is masked in every logged message.
#pragma once

#include "JSONRPC/Connection.h"
#include "TarvixLSPService/AgentRecords.h"

#include <atomic>
#include <mutex>

namespace tarvix {

class CustomJSONRPCLanguageServer final : public jsonrpc::Server,
                                          public std::enable_shared_from_this<CustomJSONRPCLanguageServer> {
 public:
  using GenerateStreamHandler = std::function<void(const GenerationNotificationItem& item)>;
  using InfoLog = std::function<void(const std::string& line)>;

  /// Builds the connection over `protocolTransport`; it reads once `start()` is called.
  static std::shared_ptr<CustomJSONRPCLanguageServer> make(
      std::shared_ptr<jsonrpc::MessageTransport> protocolTransport);
  ~CustomJSONRPCLanguageServer() override;
  void start() { internalServer_->start(); }

  Task<JSON> sendRequest(std::string method, JSON params, jsonrpc::RequestOptions options = {}) override {
    return internalServer_->sendRequest(std::move(method), std::move(params), options);
  }
  Task<void> sendNotification(std::string method, JSON params) override {
    return internalServer_->sendNotification(std::move(method), std::move(params));
  }

  // Stored and returned; nothing invokes them.
  jsonrpc::RequestHandler requestHandler() const override;
  void setRequestHandler(jsonrpc::RequestHandler handler) override;
  jsonrpc::NotificationHandler notificationHandler() const override;
  void setNotificationHandler(jsonrpc::NotificationHandler handler) override;

  /// Receives the agent's "GenerateStream" notifications, on the reading context; set by the
  /// generation request, replacing the previous one.
  void setGenerateStreamHandler(GenerateStreamHandler handler);
  GenerateStreamHandler generateStreamHandler() const;

  /// The last `running` value of an "indexJobProgress" notification; false at first.
  bool isIndexJobRunning() const { return isIndexJobRunning_.load(); }
  void setIndexJobRunning(bool running) { isIndexJobRunning_.store(running); }

  /// Where the agent's "showNotification" lines go (info level, category "Tarvix"); none: nowhere.
  void setInfoLog(InfoLog log);
  void logInfo(const std::string& line) const;

  const std::shared_ptr<jsonrpc::Connection>& internalServer() const { return internalServer_; }

 private:
  explicit CustomJSONRPCLanguageServer(std::shared_ptr<jsonrpc::Connection> connection);
  void installHandlers();

  const std::shared_ptr<jsonrpc::Connection> internalServer_;
  mutable std::mutex mutex_;
  jsonrpc::RequestHandler requestHandler_;
  jsonrpc::NotificationHandler notificationHandler_;
  GenerateStreamHandler generateStreamHandler_;
  InfoLog infoLog_;
  std::atomic<bool> isIndexJobRunning_{false};
};

}  // namespace tarvix
