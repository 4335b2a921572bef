// The interface every layer of a JSON-RPC link offers its users: send a request and await its
// result, send a notification, and the handlers for what the server sends unasked. The connection
// implements it; wrappers (the initializing server, the completion agent's process server) implement
// it again around another server.
#pragma once

#include "Concurrency/Concurrency.h"
#include "JSONRPC/Message.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix::jsonrpc {

struct RequestOptions {
  /// How long the reply may take; none: the server's default (which may be no limit).
  std::optional<Clock::Duration> timeout;
};

/// Answers one request from the server, once, from any thread. When the last copy goes without an
/// answer, the server gets an internal error, so that it never waits for ever.
class Responder {
 public:
  using Send = std::function<void(const Response& response)>;
  Responder(RequestID id, Send send);

  void reply(JSON result) const;
  void replyError(ResponseError error) const;
  const RequestID& id() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

using RequestHandler = std::function<void(const Request& request, const Responder& responder)>;
using NotificationHandler = std::function<void(const Notification& notification)>;

class Server {
 public:
  virtual ~Server() = default;

  /// The request's result. Throws `JSONRPCError` (server error, timeout, decoding failure, server
  /// unavailable) or, when the awaiting task is cancelled, `CancellationError` at once; a cancelled
  /// request is forgotten here and nothing is sent for it.
  virtual Task<JSON> sendRequest(std::string method, JSON params, RequestOptions options = {}) = 0;
  /// Returns once the notification is written. Throws `JSONRPCError` when the server is unavailable.
  virtual Task<void> sendNotification(std::string method, JSON params) = 0;

  virtual RequestHandler requestHandler() const = 0;
  virtual void setRequestHandler(RequestHandler handler) = 0;
  virtual NotificationHandler notificationHandler() const = 0;
  virtual void setNotificationHandler(NotificationHandler handler) = 0;
};

}  // namespace tarvix::jsonrpc
