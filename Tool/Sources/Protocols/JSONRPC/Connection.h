// A JSON-RPC 2.0 connection over a message transport: numbered requests with a table of pending
// replies, per-request timeouts on the Clock, notifications both ways, requests from the server
// answered through a handler (method-not-found unless one is installed), and message logging with a
// mask for secrets.
//
// Sends never wait for the server to read: the transport queues what it cannot write at once (see
// `ByteTransport::write`), and a send it refuses fails at once as the server being unavailable. A
// request's timeout runs from the call, the time it waits to be written included; when it passes
// before any of the request was written, the request is dropped unwritten.
//
// Incoming messages are decoded and dispatched on the transport's reading context, one at a time. A
// body that cannot be decoded is reported and skipped; the link goes on. When the transport closes
// (the server exited or the link was closed) every pending request fails at once with
// `serverUnavailable`, and so does every later send. A link whose framing broke (a declared length
// above the limit) is closed at once the same way, and those errors say what the server sent.
//
// "$/cancelRequest" is never sent on the caller's behalf: a caller whose task is cancelled stops
// waiting at once and the reply, if it comes, is dropped. Clients that want the server told send it
// themselves (`sendCancelRequest`).
#pragma once

#include "JSONRPC/MessageTransport.h"
#include "JSONRPC/Server.h"

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tarvix::jsonrpc {

using LogSink = std::function<void(const std::string& line)>;
/// Changes a message's JSON before it is logged; the message sent is not affected.
using LogMask = std::function<void(JSON& message)>;

/// A mask that replaces the value of every member named in `keys`, at any depth, with "***".
LogMask maskingValues(std::vector<std::string> keys);

class Connection final : public Server, public std::enable_shared_from_this<Connection> {
 public:
  struct Options {
    /// Names the server in error messages, for example "The completion agent".
    std::string serverName = "The server";
  };

  static std::shared_ptr<Connection> make(std::shared_ptr<MessageTransport> transport, Options options);
  static std::shared_ptr<Connection> make(std::shared_ptr<MessageTransport> transport) {
    return make(std::move(transport), Options{});
  }
  ~Connection() override;

  /// Starts reading. Until then sends fail with "not started".
  void start();
  /// Closes the transport; pending requests fail at once.
  void close();
  bool isRunning() const;

  Task<JSON> sendRequest(std::string method, JSON params, RequestOptions options = {}) override;
  Task<void> sendNotification(std::string method, JSON params) override;
  /// Writes a notification at once; throws `JSONRPCError` (server unavailable) when it cannot.
  void notify(std::string_view method, const JSON& params);
  /// Sends "$/cancelRequest" with {"id": id}.
  void sendCancelRequest(const RequestID& id);

  RequestHandler requestHandler() const override;
  void setRequestHandler(RequestHandler handler) override;
  NotificationHandler notificationHandler() const override;
  void setNotificationHandler(NotificationHandler handler) override;

  /// The timeout of requests that set none; none (the default): no limit.
  void setDefaultTimeout(std::optional<Clock::Duration> timeout);
  /// Logs every message sent and received, masked, while on. Off by default.
  void setMessageLogging(bool enabled);
  void setLogSink(LogSink sink);
  void setLogMask(LogMask mask);
  /// Called on the reading context for every body that could not be decoded.
  void setDecodingErrorHandler(std::function<void(const JSONRPCError& error)> handler);
  /// Called once when the transport has closed, or the link broke, after the pending requests have
  /// failed.
  void setCloseHandler(std::function<void()> handler);

  /// What the server sent that broke the link ("<server> sent ...: the link is broken."); empty
  /// while the framing holds.
  std::string brokenDescription() const;

  /// Requests written and not yet answered, failed or given up.
  std::size_t pendingRequestCount() const;

 private:
  struct PendingCall;
  enum class State { notStarted, running, closed };

  Connection(std::shared_ptr<MessageTransport> transport, Options options);
  static Task<JSON> awaitReply(std::shared_ptr<Connection> self, RequestID id, Future<JSON> reply);

  Future<JSON> startRequest(RequestID& id, const std::string& method, const JSON& params,
                            const RequestOptions& options);
  JSONRPCError unavailableError() const;
  std::shared_ptr<PendingCall> takePending(const RequestID& id);
  void forget(const RequestID& id);
  void expire(const RequestID& id);

  void receive(std::string_view body);
  void dispatch(Message&& message);
  void handleResponse(Response&& response);
  void transportClosed();
  void linkBroken(const std::string& problem);
  std::string brokenText() const;
  void reportDecodingError(const JSONRPCError& error);
  void sendResponse(const Response& response);

  bool isLogging() const { return logging_.load(std::memory_order_relaxed); }
  void log(std::string_view direction, const Message& message);
  void logLine(const std::string& line);

  const std::shared_ptr<MessageTransport> transport_;
  const Options options_;
  MessageDecoder decoder_;  // reading context only

  mutable std::mutex mutex_;
  State state_ = State::notStarted;
  std::int64_t nextID_ = 1;
  std::unordered_map<RequestID, std::shared_ptr<PendingCall>> pending_;
  // What broke the framing; empty while it holds.
  std::string brokenProblem_;
  std::optional<Clock::Duration> defaultTimeout_;
  RequestHandler requestHandler_;
  NotificationHandler notificationHandler_;
  std::function<void(const JSONRPCError&)> decodingErrorHandler_;
  std::function<void()> closeHandler_;
  LogSink logSink_;
  LogMask logMask_;
  std::atomic<bool> logging_{false};
};

}  // namespace tarvix::jsonrpc
