/*
 * Wraps a connection and routes what the agent sends unasked. `make` builds the connection, sets
 * its log mask and installs the notification handler, all before the caller can start reading. The
 * handlers and the log are guarded by one mutex, and the getters return copies taken under it.
 */
#include "TarvixLSPService/CustomJSONRPCLanguageServer.h"

#include "TarvixLSPService/AgentNotifications.h"

namespace tarvix {

std::shared_ptr<CustomJSONRPCLanguageServer> CustomJSONRPCLanguageServer::make(
    std::shared_ptr<jsonrpc::MessageTransport> protocolTransport) {
  auto connection = jsonrpc::Connection::make(std::move(protocolTransport), {"The completion agent"});
  // Both spellings are masked because the "initConfig" request writes "licence" while the
  // configuration record writes "license".
  connection->setLogMask(jsonrpc::maskingValues({"licence", "license"}));
  auto server =
      std::shared_ptr<CustomJSONRPCLanguageServer>(new CustomJSONRPCLanguageServer(std::move(connection)));
  // Has to wait until the shared pointer exists: inside the constructor `weak_from_this` would be
  // empty, and the handler would then drop every notification.
  server->installHandlers();
  return server;
}

CustomJSONRPCLanguageServer::CustomJSONRPCLanguageServer(std::shared_ptr<jsonrpc::Connection> connection)
    : internalServer_(std::move(connection)) {}

// The connection is shared and may outlive this object, so the handlers are taken off it here.
CustomJSONRPCLanguageServer::~CustomJSONRPCLanguageServer() {
  internalServer_->setNotificationHandler(nullptr);
  internalServer_->setRequestHandler(nullptr);
}

void CustomJSONRPCLanguageServer::installHandlers() {
  // The connection's default answers the agent's requests; only notifications are routed here.
  auto previous = internalServer_->notificationHandler();
  // The connection is owned by this object and holds the handler, so a strong pointer in the
  // handler would form a cycle and neither would be freed.
  std::weak_ptr<CustomJSONRPCLanguageServer> weak = weak_from_this();
  internalServer_->setNotificationHandler([weak, previous](const jsonrpc::Notification& notification) {
    auto self = weak.lock();
    if (!self) return;
    // A null error means success and logs nothing. Rethrowing is how the text is got out of an
    // `exception_ptr`. It locks `weak` again, so a completion that is kept does not prolong the
    // server's life.
    auto completion = [weak](std::exception_ptr error) {
      auto owner = weak.lock();
      if (!error || !owner) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& failure) {
        owner->logInfo(std::string("A notification failed: ") + failure.what());
      }
    };
    // A true result means the notification was taken; otherwise it goes to the handler the
    // connection had before.
    if (handleAgentNotification(notification.method, notification.params, completion, *self)) return;
    if (previous) previous(notification);
  });
}

jsonrpc::RequestHandler CustomJSONRPCLanguageServer::requestHandler() const {
  std::lock_guard lock(mutex_);
  return requestHandler_;
}

void CustomJSONRPCLanguageServer::setRequestHandler(jsonrpc::RequestHandler handler) {
  std::lock_guard lock(mutex_);
  requestHandler_ = std::move(handler);
}

jsonrpc::NotificationHandler CustomJSONRPCLanguageServer::notificationHandler() const {
  std::lock_guard lock(mutex_);
  return notificationHandler_;
}

void CustomJSONRPCLanguageServer::setNotificationHandler(jsonrpc::NotificationHandler handler) {
  std::lock_guard lock(mutex_);
  notificationHandler_ = std::move(handler);
}

void CustomJSONRPCLanguageServer::setGenerateStreamHandler(GenerateStreamHandler handler) {
  std::lock_guard lock(mutex_);
  generateStreamHandler_ = std::move(handler);
}

CustomJSONRPCLanguageServer::GenerateStreamHandler CustomJSONRPCLanguageServer::generateStreamHandler()
    const {
  std::lock_guard lock(mutex_);
  return generateStreamHandler_;
}

void CustomJSONRPCLanguageServer::setInfoLog(InfoLog log) {
  std::lock_guard lock(mutex_);
  infoLog_ = std::move(log);
}

void CustomJSONRPCLanguageServer::logInfo(const std::string& line) const {
  InfoLog log;
  {
    // The sink is called after the lock is released, since the mutex is not recursive and a sink
    // that calls `setInfoLog` would deadlock.
    std::lock_guard lock(mutex_);
    log = infoLog_;
  }
  if (log) log(line);
}

}  // namespace tarvix
