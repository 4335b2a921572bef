// Wraps a server so that the Language Server Protocol handshake comes first: before the first request
// or notification it passes on, it sends "initialize" with the parameters its provider builds at that
// moment, waits for the reply, and sends "initialized" with an empty object. Messages sent meanwhile
// wait for the handshake and then go out; a failed handshake fails them, and the next message tries
// again. The handshake runs in a task of its own, so a caller that gives up does not break it for
// the others.
#pragma once

#include "JSONRPC/Server.h"

#include <mutex>

namespace tarvix::jsonrpc {

class InitializingServer final : public Server, public std::enable_shared_from_this<InitializingServer> {
 public:
  using InitializeParamsProvider = std::function<JSON()>;

  static std::shared_ptr<InitializingServer> make(std::shared_ptr<Server> server,
                                                  InitializeParamsProvider provider);

  Task<JSON> sendRequest(std::string method, JSON params, RequestOptions options = {}) override;
  Task<void> sendNotification(std::string method, JSON params) override;

  RequestHandler requestHandler() const override { return server_->requestHandler(); }
  void setRequestHandler(RequestHandler handler) override { server_->setRequestHandler(std::move(handler)); }
  NotificationHandler notificationHandler() const override { return server_->notificationHandler(); }
  void setNotificationHandler(NotificationHandler handler) override {
    server_->setNotificationHandler(std::move(handler));
  }

  /// The timeout of every request it sends, "initialize" included, that sets none itself.
  void setDefaultTimeout(std::optional<Clock::Duration> timeout);
  /// The result of "initialize" once the handshake is done.
  std::optional<JSON> initializeResult() const;
  const std::shared_ptr<Server>& wrappedServer() const { return server_; }

 private:
  InitializingServer(std::shared_ptr<Server> server, InitializeParamsProvider provider);
  Future<void> initialization();
  RequestOptions withDefaults(RequestOptions options) const;
  static Task<void> handshake(std::shared_ptr<InitializingServer> self, std::shared_ptr<Promise<void>> done);
  static Task<JSON> forwardRequest(std::shared_ptr<InitializingServer> self, std::string method, JSON params,
                                   RequestOptions options);
  static Task<void> forwardNotification(std::shared_ptr<InitializingServer> self, std::string method,
                                        JSON params);

  const std::shared_ptr<Server> server_;
  const InitializeParamsProvider provider_;
  mutable std::mutex mutex_;
  std::optional<Future<void>> initialization_;  // the handshake in flight or done
  std::optional<JSON> initializeResult_;
  std::optional<Clock::Duration> defaultTimeout_;
};

}  // namespace tarvix::jsonrpc
