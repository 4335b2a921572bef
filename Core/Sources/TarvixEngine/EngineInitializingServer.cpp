/*
 * Runs the chat engine as a child process and lets messages reach it strictly one turn at a time,
 * with initialisation ahead of them. Each send takes a turn, waits for the one before, has
 * `prepare` initialise the engine if needed, and then uses the connection. An initialisation is
 * complete when the engine has answered "initialize" and also sent its own ready request. Incoming
 * requests go to a weakly held receiver, and their responders are parked until answered. The mutex
 * guards the shared state and is released before handlers, receivers or awaited work run.
 */
#include "TarvixEngine/EngineInitializingServer.h"

#include "Foundation/RequiredOutput.h"
#include "Logger/Logger.h"

#include <sys/wait.h>

#include <cstring>

namespace tarvix {

using jsonrpc::JSON;
using jsonrpc::JSONRPCError;

namespace {

JSONRPCError engineNotRunning() {
  return JSONRPCError::serverUnavailable("The chat engine is not running.");
}

JSONRPCError engineStopped(const std::string& description) {
  return JSONRPCError::serverUnavailable("The chat engine stopped before it was ready: " + description);
}

// An already fulfilled future, used as the first tail so that the first turn has nothing to wait
// for.
Future<void> readyFuture() {
  Promise<void> promise;
  promise.setValue();
  return promise.future();
}

// Wraps the bare future in a task, the form in which `initialize` hands it to `withTimeout`.
Task<void> awaitSignal(Future<void> signal) {
  co_await signal;
}

// The handle is taken by value so that it lives in the coroutine's frame for as long as the result
// is awaited.
template <class T>
Task<T> awaitHandle(TaskHandle<T> handle) {
  co_return co_await handle;
}

Task<void> awaitVoidHandle(TaskHandle<void> handle) {
  co_await handle;
}

}  // namespace

/// One initialisation: its wait for the engine's ready request and, once it ended, how.
struct EngineInitialiezingServer::Attempt {
  Promise<void> ready;
  // Both `markReady` and `engineExited` exchange this flag, and only the one that finds it false
  // settles the promise. A ready request followed by an exit therefore settles it once.
  std::atomic<bool> initialized{false};
  // Tells `prepare` whether this attempt has been used. A used one is replaced, because its
  // promise and outcome belong to the earlier initialisation.
  bool started = false;  // guarded by the server's mutex
  // Set together with `error` under the mutex when `initialize` ends, so a send that depended on
  // this attempt can see how it went.
  bool finished = false;
  std::exception_ptr error;

  void markReady() {
    if (!initialized.exchange(true)) ready.setValue();
  }
};

std::shared_ptr<EngineInitialiezingServer> EngineInitialiezingServer::launch(
    JSON initParams, const jsonrpc::ExecutionParameters& execution) {
  auto transport = jsonrpc::ProcessTransport::launch(execution);
  auto server = std::shared_ptr<EngineInitialiezingServer>(
      new EngineInitialiezingServer(std::move(initParams), std::move(transport)));
  // Done after construction because `weak_from_this` yields nothing until a shared pointer owns
  // the object.
  server->install();
  return server;
}

// The transport is kept here as well as inside the connection, since the server needs it directly
// to end the process and to read its termination status.
EngineInitialiezingServer::EngineInitialiezingServer(JSON initParams,
                                                     std::shared_ptr<jsonrpc::ProcessTransport> transport)
    : transport_(std::move(transport)),
      connection_(jsonrpc::Connection::make(std::make_shared<jsonrpc::FramedTransport>(transport_),
                                            jsonrpc::Connection::Options{.serverName = "The chat engine"})),
      initParams_(std::move(initParams)),
      attempt_(std::make_shared<Attempt>()),
      tail_(readyFuture()) {}

void EngineInitialiezingServer::install() {
  // The connection is owned by the server and stores these handlers, so a strong pointer in them
  // would form a cycle and the server would never be destroyed.
  std::weak_ptr<EngineInitialiezingServer> weak = weak_from_this();
  connection_->setRequestHandler(
      [weak](const jsonrpc::Request& request, const jsonrpc::Responder& responder) {
        if (auto self = weak.lock()) self->receiveRequest(request, responder);
      });
  connection_->setNotificationHandler([weak](const jsonrpc::Notification& notification) {
    if (auto self = weak.lock()) self->receiveNotification(notification);
  });
  connection_->setDecodingErrorHandler([](const JSONRPCError& error) {
    engineLogger().error(std::string("Engin-dropped a message: ") + error.what());
  });
  connection_->setCloseHandler([weak] {
    if (auto self = weak.lock()) self->engineExited();
  });
  // Started last, so that the handlers are in place before the first message is read.
  connection_->start();
}

EngineInitialiezingServer::~EngineInitialiezingServer() {
  // The handler is removed before the process is ended, so that a stop requested here is not
  // handled as an exit of the engine.
  connection_->setCloseHandler(nullptr);
  transport_->terminate();
  connection_->close();
  std::lock_guard lock(mutex_);
  openRequests_.clear();
}

// MARK: State

void EngineInitialiezingServer::setReceiver(std::weak_ptr<EngineMessageReceiver> receiver) {
  std::lock_guard lock(mutex_);
  // Held weakly: the receiver's owner decides how long it lives, and messages arriving after that
  // are not delivered to it.
  receiver_ = std::move(receiver);
}

EngineInitialiezingServer::InitializingState EngineInitialiezingServer::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

Clock::Duration EngineInitialiezingServer::defaultTimeout() const {
  std::lock_guard lock(mutex_);
  return defaultTimeout_;
}

// Requests without their own timeout read this value when their turn comes, so a change also
// reaches requests already queued. An initialisation under way keeps the limit it copied at its
// start.
void EngineInitialiezingServer::setDefaultTimeout(Clock::Duration timeout) {
  std::lock_guard lock(mutex_);
  defaultTimeout_ = timeout;
}

JSON EngineInitialiezingServer::initParams() const {
  std::lock_guard lock(mutex_);
  return initParams_;
}

// Takes effect at the next initialisation, as `initialize` copies the params when it begins.
void EngineInitialiezingServer::setInitParams(JSON params) {
  std::lock_guard lock(mutex_);
  initParams_ = std::move(params);
}

std::optional<JSON> EngineInitialiezingServer::serverCapabilities() const {
  std::lock_guard lock(mutex_);
  return serverCapabilities_;
}

// The handler is called by `initialize` after each success and outside the mutex.
void EngineInitialiezingServer::setServerCapabilitiesChangedHandler(
    std::function<void(const JSON&)> handler) {
  std::lock_guard lock(mutex_);
  capabilitiesChangedHandler_ = std::move(handler);
}

jsonrpc::RequestHandler EngineInitialiezingServer::requestHandler() const {
  std::lock_guard lock(mutex_);
  return requestHandler_;
}

void EngineInitialiezingServer::setRequestHandler(jsonrpc::RequestHandler handler) {
  std::lock_guard lock(mutex_);
  requestHandler_ = std::move(handler);
}

jsonrpc::NotificationHandler EngineInitialiezingServer::notificationHandler() const {
  std::lock_guard lock(mutex_);
  return notificationHandler_;
}

void EngineInitialiezingServer::setNotificationHandler(jsonrpc::NotificationHandler handler) {
  std::lock_guard lock(mutex_);
  notificationHandler_ = std::move(handler);
}

void EngineInitialiezingServer::markInitialized() {
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(mutex_);
    attempt = attempt_;
  }
  // Called on a copy taken under the mutex, so nothing that the promise sets off runs while the
  // mutex is held.
  attempt->markReady();
}

// MARK: The queue

EngineInitialiezingServer::Turn EngineInitialiezingServer::takeTurn() {
  // Links the callers into a chain. With tail T0, the first caller waits for T0 and leaves T1 as
  // the tail, and the second waits for T1 and leaves T2. Reading and replacing the tail under one
  // lock keeps two callers from waiting for the same predecessor and running side by side. Whoever
  // takes a turn must fulfil `done`, or every later turn waits for ever.
  auto done = std::make_shared<Promise<void>>();
  std::lock_guard lock(mutex_);
  Turn turn{tail_, done};
  tail_ = done->future();
  return turn;
}

// Gives a send the initialisation it is queued behind, so that it can fail with that error. In
// other states there is none, and `prepare` goes by the state alone.
std::shared_ptr<EngineInitialiezingServer::Attempt> EngineInitialiezingServer::pendingAttempt() const {
  std::lock_guard lock(mutex_);
  return state_ == InitializingState::initializing ? attempt_ : nullptr;
}

Task<void> EngineInitialiezingServer::awaitTurn(Turn turn) {
  try {
    co_await turn.previous;
  } catch (...) {
    // The operation before ended one way or another; its outcome is its caller's.
  }
}

void EngineInitialiezingServer::beginInitialization() {
  std::shared_ptr<Attempt> attempt;
  {
    std::lock_guard lock(mutex_);
    // The state changes here and not when the task runs, so that sends made straight after this
    // call already find the pending attempt.
    state_ = InitializingState::initializing;
    attempt = attempt_;
  }
  // The turn is taken during this call, which places the initialisation ahead of later sends. The
  // shared pointer in the task keeps the server alive until it ends.
  spawn(sharedPool(), initializationTurn(shared_from_this(), takeTurn(), std::move(attempt)));
}

Task<void> EngineInitialiezingServer::initializationTurn(std::shared_ptr<EngineInitialiezingServer> self,
                                                         Turn turn, std::shared_ptr<Attempt> attempt) {
  co_await awaitTurn(turn);
  try {
    co_await initialize(self, attempt);
  } catch (...) {
    // Reported by `initialize`; the sends that waited for it fail with its error.
  }
  // Reached after a failure too, because the turns behind this one depend on it.
  turn.done->setValue();
}

// Runs at the turn of a send: fails it when the initialisation it waited for failed or the engine is
// gone, and starts a new initialisation first when none is done.
Task<void> EngineInitialiezingServer::prepare(std::shared_ptr<EngineInitialiezingServer> self,
                                              std::shared_ptr<Attempt> dependsOn) {
  std::shared_ptr<Attempt> fresh;
  {
    std::lock_guard lock(self->mutex_);
    if (self->exited_) throw engineNotRunning();
    // Sends queued behind a failed initialisation share its error instead of each trying again. A
    // send made after the failure has no such dependency and starts a new attempt.
    if (dependsOn && dependsOn->finished && dependsOn->error) std::rethrow_exception(dependsOn->error);
    if (self->state_ == InitializingState::uninitialized) {
      // An attempt not yet started is kept, because the engine's ready request may already have
      // arrived and been recorded in it. A fresh one would lose that and wait for a signal that
      // has been and gone.
      if (self->attempt_->started) self->attempt_ = std::make_shared<Attempt>();
      fresh = self->attempt_;
      self->state_ = InitializingState::initializing;
    }
  }
  // Run outside the lock, as `initialize` takes the same mutex and suspends. It needs no turn of
  // its own, since the calling send already holds one.
  if (fresh) co_await initialize(self, fresh);
}

Task<void> EngineInitialiezingServer::initialize(std::shared_ptr<EngineInitialiezingServer> self,
                                                 std::shared_ptr<Attempt> attempt) {
  JSON params;
  Clock::Duration limit{};
  {
    std::lock_guard lock(self->mutex_);
    attempt->started = true;
    params = self->initParams_;
    limit = self->defaultTimeout_;
  }
  const auto clock = Clock::current();
  // One deadline covers the answer and the ready signal. With a limit of 30 seconds and an answer
  // after 12, the wait for readiness gets the remaining 18.
  const auto deadline = clock->now() + limit;
  const jsonrpc::RequestOptions initializeOptions{.timeout = limit};
  std::exception_ptr error;
  JSON result;
  try {
    if (!self->connection_->isRunning()) throw engineNotRunning();
    auto initializing = self->connection_->sendRequest("initialize", std::move(params), initializeOptions);
    result = co_await std::move(initializing);
    // Sent straight through the connection: the public `sendNotification` rejects this name, and
    // would queue behind the very turn that is running this code.
    auto notifying = self->connection_->sendNotification("initialized", JSON::object());
    co_await std::move(notifying);
    // The ready request can arrive before this point. It then counts even if the deadline has
    // passed, as the remaining time is not looked at.
    if (!attempt->initialized.load()) {
      const auto remaining = deadline - clock->now();
      if (remaining <= Clock::Duration::zero()) {
        throw JSONRPCError::timedOut("initialize",
                                     std::chrono::duration_cast<std::chrono::milliseconds>(limit));
      }
      try {
        auto waiting = withTimeout(remaining, awaitSignal(attempt->ready.future()), clock);
        co_await std::move(waiting);
      } catch (const OperationTimeoutError&) {
        // "initialize" was answered: what did not come is the engine's word that it is ready.
        throw JSONRPCError::timedOutWaiting(
            "The chat engine answered \"initialize\" but did not report that it was ready within " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + " ms.");
      }
    }
  } catch (...) {
    // Held back until the state has been updated below, so that whoever sees the failure also
    // finds the attempt marked as finished.
    error = std::current_exception();
  }

  std::function<void(const JSON&)> handler;
  std::optional<JSON> capabilities;
  {
    std::lock_guard lock(self->mutex_);
    attempt->finished = true;
    attempt->error = error;
    if (error) {
      // Back to uninitialized, so that a later send can try again. The comparison keeps an attempt
      // that has been replaced from resetting the state of its successor.
      if (self->attempt_ == attempt) self->state_ = InitializingState::uninitialized;
    } else {
      // A result that is not an object, or has no "capabilities", counts as success with an empty
      // object.
      capabilities =
          result.is_object() && result.contains("capabilities") ? result["capabilities"] : JSON::object();
      self->serverCapabilities_ = capabilities;
      self->state_ = InitializingState::initialized;
      handler = self->capabilitiesChangedHandler_;
    }
  }
  if (error) {
    // The error is rethrown once just to read its text for the output line, and again below to
    // reach the caller.
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& failure) {
      printRequiredLine(std::string("failed to initialize: ") + failure.what());
    }
    std::rethrow_exception(error);
  }
  // Called without the mutex, so the handler may use the server's locking accessors such as
  // `state()`. It gets the local copy of the capabilities.
  if (handler) handler(*capabilities);
}

// MARK: Sends

Task<JSON> EngineInitialiezingServer::sendRequest(std::string method, JSON params,
                                                  jsonrpc::RequestOptions options) {
  // This is a plain function, not a coroutine, so the exception leaves the call itself and no turn
  // is taken. "initialize" belongs to the server, which sends it when `prepare` finds it is
  // needed.
  if (method == "initialize") throw std::logic_error("Cannot initialize to InitializingServer");
  // The turn is taken and the work spawned during the call, so sends go out in the order of the
  // calls, whenever the returned tasks are awaited.
  auto handle = spawn(sharedPool(), requestTurn(shared_from_this(), takeTurn(), pendingAttempt(),
                                                std::move(method), std::move(params), options));
  return awaitHandle(std::move(handle));
}

Task<void> EngineInitialiezingServer::sendNotification(std::string method, JSON params) {
  if (method == "initialized") throw std::logic_error("Cannot send initialized to InitializingServer");
  // Notifications share the queue with requests, so one sent after a request stays behind it.
  auto handle = spawn(sharedPool(), notificationTurn(shared_from_this(), takeTurn(), pendingAttempt(),
                                                     std::move(method), std::move(params)));
  return awaitVoidHandle(std::move(handle));
}

Task<JSON> EngineInitialiezingServer::requestTurn(std::shared_ptr<EngineInitialiezingServer> self, Turn turn,
                                                  std::shared_ptr<Attempt> dependsOn, std::string method,
                                                  JSON params, jsonrpc::RequestOptions options) {
  co_await awaitTurn(turn);
  std::exception_ptr error;
  JSON result;
  try {
    co_await prepare(self, dependsOn);
    // Filled in only now, so the time spent queueing does not count against the default timeout.
    if (!options.timeout) options.timeout = self->defaultTimeout();
    auto sending = self->connection_->sendRequest(method, std::move(params), options);
    // The turn is held until the reply comes: if it takes 5 seconds, the next send starts after
    // those 5 seconds.
    result = co_await std::move(sending);
    // Only an answered shutdown changes the state. `prepare` does not start a new initialisation
    // from this state, as it does so only from `uninitialized`.
    if (method == "shutdown") {
      std::lock_guard lock(self->mutex_);
      self->state_ = InitializingState::shutdown;
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Passes the turn on before the error is rethrown, so a failed request does not block the queue.
  turn.done->setValue();
  if (error) std::rethrow_exception(error);
  co_return result;
}

Task<void> EngineInitialiezingServer::notificationTurn(std::shared_ptr<EngineInitialiezingServer> self,
                                                       Turn turn, std::shared_ptr<Attempt> dependsOn,
                                                       std::string method, JSON params) {
  co_await awaitTurn(turn);
  std::exception_ptr error;
  try {
    co_await prepare(self, dependsOn);
    auto sending = self->connection_->sendNotification(method, std::move(params));
    // Waits for the sending only, as a notification has no reply, and then frees the turn.
    co_await std::move(sending);
  } catch (...) {
    error = std::current_exception();
  }
  turn.done->setValue();
  if (error) std::rethrow_exception(error);
}

// MARK: The engine's messages

namespace {

// What ended the engine, from its wait status.
std::string stopDescription(std::optional<int> status) {
  // The exit status can be read only once `WIFEXITED` has confirmed a normal exit, and the signal
  // number only after `WIFSIGNALED`. An exit with code 1 gives "The chat engine exited with status
  // 1."
  if (status && WIFEXITED(*status)) {
    return "The chat engine exited with status " + std::to_string(WEXITSTATUS(*status)) + ".";
  }
  if (status && WIFSIGNALED(*status)) {
    const int signal = WTERMSIG(*status);
    const char* name = ::strsignal(signal);
    return "The chat engine was ended by signal " + std::to_string(signal) +
           (name ? std::string(" (") + name + ")" : std::string()) + ".";
  }
  // Covers a missing status as well as one that is neither an exit nor a signal.
  return "The chat engine stopped running.";
}

}  // namespace

// On the reading context, after the connection has failed the requests in flight. A link that broke
// while the engine runs ends the engine: it could never be understood again.
void EngineInitialiezingServer::engineExited() {
  std::shared_ptr<Attempt> attempt;
  std::shared_ptr<EngineMessageReceiver> receiver;
  {
    std::lock_guard lock(mutex_);
    // Set before the ready promise is failed below, so a send that runs as a result already finds
    // the engine gone and does not try to initialise it.
    exited_ = true;
    attempt = attempt_;
    receiver = receiver_.lock();
  }
  // A non-empty text means the link broke, so the process may still be running and is ended here.
  // Otherwise the reason comes from the termination status.
  std::string description = connection_->brokenDescription();
  if (!description.empty()) {
    transport_->terminate();
  } else {
    description = stopDescription(transport_->terminationStatus());
  }
  // Ends a pending wait for readiness at once instead of letting it run into its timeout. If the
  // engine had already reported ready, the promise is left alone.
  if (!attempt->initialized.exchange(true))
    attempt->ready.setException(std::make_exception_ptr(engineStopped(description)));
  if (receiver) receiver->receiveEngineStopped(description);
}

void EngineInitialiezingServer::receiveRequest(const jsonrpc::Request& request,
                                               const jsonrpc::Responder& responder) {
  // Recorded before the receiver is consulted, so initialisation can finish without one. The
  // request is still forwarded like the others.
  if (request.method == "TARVIX_PLUS_INITIALIZED") markInitialized();
  std::shared_ptr<EngineMessageReceiver> receiver;
  {
    std::lock_guard lock(mutex_);
    receiver = receiver_.lock();
  }
  // Parked even when there is no receiver, so such a request also stays open.
  auto answer = keepOpen(responder);
  if (receiver) receiver->receiveEngineRequest(request, answer);
}

void EngineInitialiezingServer::receiveNotification(const jsonrpc::Notification& notification) {
  // Other notifications from the engine are dropped here.
  if (notification.method != "USER_DETAIL_ERROR") return;
  std::shared_ptr<EngineMessageReceiver> receiver;
  {
    std::lock_guard lock(mutex_);
    receiver = receiver_.lock();
  }
  if (receiver) receiver->receiveUserDetailError();
}

// Keeps the responder until the answer comes, so that a request the receiver leaves unanswered stays
// open instead of getting the connection's automatic error.
EngineAnswer EngineInitialiezingServer::keepOpen(const jsonrpc::Responder& responder) {
  std::uint64_t key = 0;
  std::optional<jsonrpc::Responder> evicted;
  {
    std::lock_guard lock(mutex_);
    // The counter gives each request its own key, so the returned callback can find its responder
    // again.
    key = nextOpenRequest_++;
    openRequests_.emplace(key, responder);
    if (openRequests_.size() > kMaxOpenEngineRequests) {
      // Bounds the number of parked responders. The copy keeps the responder alive past the erase,
      // so that it is not released under the lock. A late answer to the evicted request finds no
      // entry and is ignored.
      evicted = openRequests_.begin()->second;
      openRequests_.erase(openRequests_.begin());
    }
  }
  evicted.reset();  // outside the lock: dropping the last copy answers with an internal error
  std::weak_ptr<EngineInitialiezingServer> weak = weak_from_this();
  // Holds the key and a weak pointer, so the receiver can keep the callback for any length of time
  // without keeping the server alive.
  return [weak, key](std::variant<JSON, jsonrpc::ResponseError> answer) {
    auto self = weak.lock();
    if (!self) return;
    std::optional<jsonrpc::Responder> responder;
    {
      std::lock_guard lock(self->mutex_);
      auto found = self->openRequests_.find(key);
      // The entry goes with the first answer, so a second call with the same callback ends here.
      if (found == self->openRequests_.end()) return;
      responder = std::move(found->second);
      self->openRequests_.erase(found);
    }
    // The reply is sent after the lock is released, from the responder moved out of the map.
    if (auto* result = std::get_if<JSON>(&answer)) {
      responder->reply(std::move(*result));
    } else {
      responder->replyError(std::get<jsonrpc::ResponseError>(std::move(answer)));
    }
  };
}

}  // namespace tarvix
