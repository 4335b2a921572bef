/*
 * Matches outgoing requests with the replies that come back over a message transport, and routes
 * incoming requests and notifications to handlers. A request is entered in the pending table,
 * given a timer if it has a timeout, and then written. A reply, the timeout, a cancelled caller or
 * the closing of the link later takes it out, and whichever removes the entry settles it. One
 * mutex guards the state, the table and the handlers; it is released before handlers, promises or
 * the transport are called, since those may lead back into the connection. Sending works only
 * between `start()` and closing, and a closed connection can't be restarted.
 */
#include "JSONRPC/Connection.h"

#include <algorithm>
#include <chrono>

namespace tarvix::jsonrpc {

// MARK: Responder

struct Responder::State {
  // Shared by all copies of a `Responder`, so they count as one answer between them.
  RequestID id;
  Send send;
  std::atomic<bool> answered{false};

  // True for the first caller only: `exchange` returns the old value, so of two racing replies one
  // sees false and sends, and the other sees true and is ignored.
  bool claim() { return !answered.exchange(true); }
  // Runs when the last copy of the responder goes. A handler that drops its responder without
  // answering thus still gives the peer an internal error, rather than leaving it to wait.
  ~State() {
    if (!answered.load() && send) {
      send(Response{id, nullptr,
                    ResponseError{ErrorCode::internalError, "The request was not answered.", {}}});
    }
  }
};

Responder::Responder(RequestID id, Send send) : state_(std::make_shared<State>()) {
  state_->id = std::move(id);
  state_->send = std::move(send);
}

void Responder::reply(JSON result) const {
  if (state_->claim()) state_->send(Response{state_->id, std::move(result), std::nullopt});
}

void Responder::replyError(ResponseError error) const {
  if (state_->claim()) state_->send(Response{state_->id, nullptr, std::move(error)});
}

const RequestID& Responder::id() const {
  return state_->id;
}

// MARK: Masking

LogMask maskingValues(std::vector<std::string> keys) {
  // Names are compared exactly, case included. With the key "token", {"auth":{"token":"a","n":1}}
  // becomes {"auth":{"token":"***","n":1}}; with the key "auth", the whole object becomes "***".
  return [keys = std::move(keys)](JSON& message) {
    // A lambda can't name itself, so it is passed to itself as `self` in order to recurse.
    auto mask = [&keys](auto& self, JSON& value) -> void {
      if (value.is_object()) {
        for (auto& [key, member] : value.items()) {
          if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
            member = "***";
          } else {
            self(self, member);
          }
        }
      } else if (value.is_array()) {
        for (auto& element : value) self(self, element);
      }
    };
    mask(mask, message);
  };
}

// MARK: Connection

struct Connection::PendingCall {
  std::string method;
  Promise<JSON> promise;
  // Kept so that the timer is cancelled on the same clock that scheduled it, whatever
  // `Clock::current()` returns by then.
  std::shared_ptr<Clock> clock;  // set when the call has a timeout
  Clock::Duration timeout{};
  Clock::TimerId timer = 0;
  // With a timeout: the request is dropped unwritten if its time runs out while it waits to go out.
  std::shared_ptr<WriteWithdrawal> withdrawal;

  // Does nothing for a call without a timeout, which has no clock.
  void stopTimer() const {
    if (clock) clock->cancel(timer);
  }
};

// The constructor is private, which rules out `std::make_shared`. Going through here ensures
// shared ownership, which `weak_from_this()` and `shared_from_this()` rely on.
std::shared_ptr<Connection> Connection::make(std::shared_ptr<MessageTransport> transport, Options options) {
  return std::shared_ptr<Connection>(new Connection(std::move(transport), std::move(options)));
}

Connection::Connection(std::shared_ptr<MessageTransport> transport, Options options)
    : transport_(std::move(transport)), options_(std::move(options)) {}

// No lock is needed, as no other owner is left. Timer callbacks hold only weak pointers, so one
// that still fires finds no connection.
Connection::~Connection() {
  for (auto& [id, call] : pending_) call->stopTimer();
}

void Connection::start() {
  {
    std::lock_guard lock(mutex_);
    // A second call, or a call after `close()`, has no effect.
    if (state_ != State::notStarted) return;
    state_ = State::running;
  }
  // The connection owns the transport, so strong pointers in the reader would form a cycle and
  // neither would be freed. Each callback locks the pointer, which keeps the connection alive
  // while it runs.
  std::weak_ptr<Connection> weak = weak_from_this();
  transport_->setReader(MessageTransport::Reader{[weak](std::string_view body) {
                                                   if (auto self = weak.lock()) self->receive(body);
                                                 },
                                                 [weak](const std::string& problem) {
                                                   if (auto self = weak.lock())
                                                     self->reportDecodingError(
                                                         JSONRPCError::decodingFailed(problem));
                                                 },
                                                 [weak] {
                                                   if (auto self = weak.lock()) self->transportClosed();
                                                 },
                                                 [weak](const std::string& problem) {
                                                   if (auto self = weak.lock()) self->linkBroken(problem);
                                                 }});
}

void Connection::close() {
  transport_->close();
  // Called directly so that pending requests have failed by the time this returns, whenever the
  // transport reports its own closing. That later report finds the state already closed and does
  // nothing.
  transportClosed();
}

bool Connection::isRunning() const {
  std::lock_guard lock(mutex_);
  return state_ == State::running;
}

JSONRPCError Connection::unavailableError() const {
  // Called with the lock held.
  if (state_ == State::notStarted)
    return JSONRPCError::serverUnavailable(options_.serverName + " has not been started.");
  if (!brokenProblem_.empty()) return JSONRPCError::serverUnavailable(brokenText());
  return JSONRPCError::serverUnavailable(options_.serverName + " is not running.");
}

// MARK: Sending

Future<JSON> Connection::startRequest(RequestID& id, const std::string& method, const JSON& params,
                                      const RequestOptions& options) {
  auto call = std::make_shared<PendingCall>();
  call->method = method;
  auto reply = call->promise.future();
  std::optional<Clock::Duration> timeout;
  {
    // Checking the state and adding the entry under one lock leaves no gap: a request is either
    // refused here or in the table when `transportClosed()` empties it.
    std::lock_guard lock(mutex_);
    if (state_ != State::running) throw unavailableError();
    id = RequestID(nextID_++);
    // The request's own timeout wins: 5 s against a default of 30 s gives 5 s. With neither set,
    // there is no clock, timer or withdrawal.
    timeout = options.timeout ? options.timeout : defaultTimeout_;
    if (timeout) {
      call->clock = Clock::current();
      call->timeout = *timeout;
      call->withdrawal = std::make_shared<WriteWithdrawal>();
    }
    // Entered before the write, because the reply may arrive on the reading context before `write`
    // returns.
    pending_.emplace(id, call);
  }
  // The timeout runs from here, so the time the request waits to be written counts.
  if (timeout) {
    std::weak_ptr<Connection> weak = weak_from_this();
    // Scheduled outside the lock, since `expire` takes the same mutex.
    call->timer = call->clock->schedule(call->clock->now() + *timeout, [weak, id] {
      if (auto self = weak.lock()) self->expire(id);
    });
  }
  const auto body = encodeRequest(id, method, params);
  if (isLogging()) log("send", Request{id, method, params});
  if (!transport_->write(
          OutgoingMessage{OutgoingMessage::Kind::request, &id, method, &params, body, call->withdrawal})) {
    // Nothing was sent, so the entry and its timer must go, or the table would keep a request that
    // can get no reply.
    forget(id);
    std::lock_guard lock(mutex_);
    throw JSONRPCError::serverUnavailable(options_.serverName + " is not running.");
  }
  return reply;
}

// Not a coroutine itself: the request is numbered and written during this call, so requests go out
// in call order, and a refusal is thrown here, not from the returned task.
Task<JSON> Connection::sendRequest(std::string method, JSON params, RequestOptions options) {
  RequestID id;
  auto reply = startRequest(id, method, params, options);
  return awaitReply(shared_from_this(), std::move(id), std::move(reply));
}

// Static, with the connection passed by value, so that the coroutine frame keeps it alive until
// the reply or an error arrives.
Task<JSON> Connection::awaitReply(std::shared_ptr<Connection> self, RequestID id, Future<JSON> reply) {
  std::exception_ptr error;
  JSON result;
  auto awaiter = reply.operator co_await();
  try {
    result = co_await awaiter;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // After a timeout, an error reply or a closed link the entry is already gone, and this does
    // nothing.
    self->forget(id);  // the caller was cancelled: nobody waits for this reply any more
    std::rethrow_exception(error);
  }
  co_return result;
}

void Connection::notify(std::string_view method, const JSON& params) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::running) throw unavailableError();
  }
  const auto body = encodeNotification(method, params);
  if (isLogging()) log("send", Notification{std::string(method), params});
  if (!transport_->write(
          OutgoingMessage{OutgoingMessage::Kind::notification, nullptr, method, &params, body})) {
    throw JSONRPCError::serverUnavailable(options_.serverName + " is not running.");
  }
}

Task<void> Connection::sendNotification(std::string method, JSON params) {
  // Completes once the transport has accepted the message; no answer is awaited.
  notify(method, params);
  co_return;
}

void Connection::sendCancelRequest(const RequestID& id) {
  notify("$/cancelRequest", JSON{{"id", idToJSON(id)}});
}

void Connection::sendResponse(const Response& response) {
  {
    std::lock_guard lock(mutex_);
    // Unlike `notify`, this returns quietly when the link is down. It is also reached from the
    // destructor of a responder's state, where nobody could handle an error.
    if (state_ != State::running) return;
  }
  // Only an error may lack an id; a successful response must have one, as it is dereferenced here.
  std::string body = response.error ? encodeErrorResponse(response.id, *response.error)
                                    : encodeResponse(*response.id, response.result);
  if (isLogging()) log("send", response);
  transport_->write(OutgoingMessage{
      OutgoingMessage::Kind::response, response.id ? &*response.id : nullptr, {}, nullptr, body});
}

// MARK: Pending requests

std::shared_ptr<Connection::PendingCall> Connection::takePending(const RequestID& id) {
  std::lock_guard lock(mutex_);
  auto found = pending_.find(id);
  if (found == pending_.end()) return nullptr;
  auto call = std::move(found->second);
  pending_.erase(found);
  return call;
}

void Connection::forget(const RequestID& id) {
  if (auto call = takePending(id)) call->stopTimer();
}

void Connection::expire(const RequestID& id) {
  auto call = takePending(id);
  if (!call) return;
  // If the request is still queued with none of its bytes written, this drops it. The timer needs
  // no cancelling, because its firing is what led here.
  call->withdrawal->withdraw();
  const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(call->timeout);
  call->promise.setException(std::make_exception_ptr(JSONRPCError::timedOut(call->method, after)));
}

std::size_t Connection::pendingRequestCount() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// MARK: Receiving

void Connection::receive(std::string_view body) {
  Message message;
  try {
    message = decoder_.decode(body);
  } catch (const JSONRPCError& error) {
    reportDecodingError(error);
    return;
  }
  if (isLogging()) log("receive", message);
  dispatch(std::move(message));
}

void Connection::dispatch(Message&& message) {
  if (auto* response = std::get_if<Response>(&message)) {
    handleResponse(std::move(*response));
    return;
  }
  if (auto* notification = std::get_if<Notification>(&message)) {
    NotificationHandler handler;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and called outside it, because the mutex isn't recursive and a
      // handler may send or replace handlers. The same pattern is used for the other handlers.
      handler = notificationHandler_;
    }
    if (handler) handler(*notification);
    return;
  }
  auto& request = std::get<Request>(message);
  RequestHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = requestHandler_;
  }
  // A handler may keep its responder for a late answer. The weak pointer stops it from keeping the
  // connection alive, and an answer after the connection is gone is dropped.
  std::weak_ptr<Connection> weak = weak_from_this();
  Responder responder(request.id, [weak](const Response& response) {
    if (auto self = weak.lock()) self->sendResponse(response);
  });
  if (handler) {
    handler(request, responder);
    return;
  }
  responder.replyError(ResponseError{ErrorCode::methodNotFound, "Method not found: " + request.method, {}});
}

void Connection::handleResponse(Response&& response) {
  // Without an id there is no call to match, so the error can only be logged.
  if (!response.id) {
    if (isLogging()) logLine("An error without an id: " + response.error->message);
    return;
  }
  auto call = takePending(*response.id);
  if (!call) return;  // given up by its caller, timed out, or never ours
  call->stopTimer();
  if (response.error) {
    auto& error = *response.error;
    call->promise.setException(std::make_exception_ptr(
        JSONRPCError::serverError(error.code, std::move(error.message), std::move(error.data))));
    return;
  }
  call->promise.setValue(std::move(response.result));
}

std::string Connection::brokenText() const {
  // Called with the lock held.
  return options_.serverName + " sent " + brokenProblem_ + ": the link is broken.";
}

std::string Connection::brokenDescription() const {
  std::lock_guard lock(mutex_);
  return brokenProblem_.empty() ? std::string() : brokenText();
}

// What is pending can never be answered: the replies would come in the bytes that can no longer be
// told apart. So the link ends now, as if the server had exited, and says why.
void Connection::linkBroken(const std::string& problem) {
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::running) return;
    // Set before closing, so that `transportClosed()` finds it and puts the cause in the errors of
    // the pending requests.
    brokenProblem_ = problem;
  }
  if (isLogging()) logLine("The link is broken: " + problem);
  transport_->close();
  transportClosed();
}

void Connection::transportClosed() {
  std::unordered_map<RequestID, std::shared_ptr<PendingCall>> pending;
  std::function<void()> closeHandler;
  std::string broken;
  {
    std::lock_guard lock(mutex_);
    // Closing can be reported by the transport, `close()` and `linkBroken()`; only the first
    // report goes on, so the handler runs at most once.
    if (state_ == State::closed) return;
    state_ = State::closed;
    // The whole table is taken at once, so a late reply or timeout finds no entry and can't settle
    // a promise a second time.
    pending.swap(pending_);
    closeHandler = std::move(closeHandler_);
    if (!brokenProblem_.empty()) broken = brokenText();
  }
  for (auto& [id, call] : pending) {
    call->stopTimer();
    call->promise.setException(std::make_exception_ptr(JSONRPCError::serverUnavailable(
        broken.empty() ? options_.serverName + " stopped running before it answered \"" + call->method + "\"."
                       : broken)));
  }
  if (closeHandler) closeHandler();
}

void Connection::reportDecodingError(const JSONRPCError& error) {
  std::function<void(const JSONRPCError&)> handler;
  {
    std::lock_guard lock(mutex_);
    handler = decodingErrorHandler_;
  }
  if (isLogging()) logLine(error.what());
  if (handler) handler(error);
}

// MARK: Handlers and settings

RequestHandler Connection::requestHandler() const {
  std::lock_guard lock(mutex_);
  return requestHandler_;
}

// A message already being dispatched finishes with the copy of the handler it took; the new one
// applies from the next request.
void Connection::setRequestHandler(RequestHandler handler) {
  std::lock_guard lock(mutex_);
  requestHandler_ = std::move(handler);
}

NotificationHandler Connection::notificationHandler() const {
  std::lock_guard lock(mutex_);
  return notificationHandler_;
}

void Connection::setNotificationHandler(NotificationHandler handler) {
  std::lock_guard lock(mutex_);
  notificationHandler_ = std::move(handler);
}

// Read when a request starts, so requests already pending keep the timeout they began with.
void Connection::setDefaultTimeout(std::optional<Clock::Duration> timeout) {
  std::lock_guard lock(mutex_);
  defaultTimeout_ = timeout;
}

// Atomic rather than guarded by the mutex, so that with logging off each message costs only a flag
// check and no JSON is built for the log.
void Connection::setMessageLogging(bool enabled) {
  logging_.store(enabled);
}

void Connection::setLogSink(LogSink sink) {
  std::lock_guard lock(mutex_);
  logSink_ = std::move(sink);
}

void Connection::setLogMask(LogMask mask) {
  std::lock_guard lock(mutex_);
  logMask_ = std::move(mask);
}

void Connection::setDecodingErrorHandler(std::function<void(const JSONRPCError&)> handler) {
  std::lock_guard lock(mutex_);
  decodingErrorHandler_ = std::move(handler);
}

void Connection::setCloseHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  closeHandler_ = std::move(handler);
}

// MARK: Logging

void Connection::log(std::string_view direction, const Message& message) {
  LogMask mask;
  {
    std::lock_guard lock(mutex_);
    mask = logMask_;
  }
  // A separate JSON value built for the log, so the mask can change it freely.
  auto json = messageToJSON(message);
  if (mask) mask(json);
  std::string line(direction);
  line += ": ";
  appendJSONText(line, json);
  // The lock was released above, as `logLine` takes it again to copy the sink.
  logLine(line);
}

void Connection::logLine(const std::string& line) {
  LogSink sink;
  {
    std::lock_guard lock(mutex_);
    sink = logSink_;
  }
  if (sink) sink(line);
}

}  // namespace tarvix::jsonrpc
