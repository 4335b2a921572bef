// The link to the chat engine process: it launches the engine with its standard input and output as
// a JSON-RPC link (Content-Length framing), runs the language-server handshake ("initialize", then
// "initialized") and then waits until the engine sends its own "TARVIX_PLUS_INITIALIZED" request;
// every request and notification waits until then.
//
// One serial queue carries the initialisation and every send, one at a time, in the order they were
// made: a send is written only when its turn comes and stays in flight until its answer arrives or
// its timeout (`defaultTimeout` unless the call sets one) runs out, so the timeout counts from the
// moment it is written.
//
// Initialisation has a deadline of `defaultTimeout`, counted from the initialize write. When it
// fails (an error answer, the deadline, the engine's exit), "failed to initialize: " and the error
// go to standard output, the sends that waited for it fail with its error, and the next send tries
// again on the same process. When the engine exits, the initialisation and every waiting send fail at
// once, and every later send fails at once: nothing restarts the engine.
//
// The engine's requests are handed to the receiver (the engine service), which answers each at most
// once; a request it leaves unanswered stays open on the engine's side. Of the engine's
// notifications only "USER_DETAIL_ERROR" is passed on; the others are dropped.
//
// Threading: the send and state operations may be called from any thread. The receiver is called on
// the link's reading context, one message at a time. Releasing the server ends the engine process.
#pragma once

#include "JSONRPC/Connection.h"
#include "JSONRPC/ProcessTransport.h"
#include "JSONRPC/Server.h"

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

namespace tarvix {

class Logger;
/// The engine host's logger, category "engine-lsp".
const Logger& engineLogger();

/// Answers one engine request, at most once (later calls are ignored): a result or an error.
using EngineAnswer = std::function<void(std::variant<jsonrpc::JSON, jsonrpc::ResponseError> answer)>;

/// What receives the engine's requests and its missing-user-detail notice.
class EngineMessageReceiver {
 public:
  virtual ~EngineMessageReceiver() = default;
  virtual void receiveEngineRequest(const jsonrpc::Request& request, const EngineAnswer& answer) = 0;
  virtual void receiveUserDetailError() = 0;
  /// The engine is gone: it exited, was killed, or its link broke (the engine is then ended). Once,
  /// on the reading context, after every send in flight failed; `description` says what happened.
  virtual void receiveEngineStopped(const std::string& description) { (void)description; }
};

class EngineInitialiezingServer final : public jsonrpc::Server,
                                        public std::enable_shared_from_this<EngineInitialiezingServer> {
 public:
  enum class InitializingState { uninitialized, initializing, initialized, shutdown };

  /// Unanswered engine requests kept open at most; beyond that the oldest gets an internal error, so
  /// an engine that sends ignored requests without end cannot grow the app's memory.
  static constexpr std::size_t kMaxOpenEngineRequests = 1024;

  /// Launches the engine. Throws `jsonrpc::ProcessLaunchError` when it cannot be started.
  static std::shared_ptr<EngineInitialiezingServer> launch(jsonrpc::JSON initParams,
                                                           const jsonrpc::ExecutionParameters& execution);
  /// Ends the engine process and closes the link.
  ~EngineInitialiezingServer() override;

  /// Queues the first initialisation (state `initializing`). Called once by the owner.
  void beginInitialization();
  /// The engine said it is ready: ends the wait of the current initialisation.
  void markInitialized();

  /// "initialize" and "initialized" are the server's own and throw std::logic_error.
  Task<jsonrpc::JSON> sendRequest(std::string method, jsonrpc::JSON params,
                                  jsonrpc::RequestOptions options = {}) override;
  Task<void> sendNotification(std::string method, jsonrpc::JSON params) override;

  /// Stored only: the engine's traffic goes to the receiver.
  jsonrpc::RequestHandler requestHandler() const override;
  void setRequestHandler(jsonrpc::RequestHandler handler) override;
  jsonrpc::NotificationHandler notificationHandler() const override;
  void setNotificationHandler(jsonrpc::NotificationHandler handler) override;

  void setReceiver(std::weak_ptr<EngineMessageReceiver> receiver);
  InitializingState state() const;
  Clock::Duration defaultTimeout() const;
  void setDefaultTimeout(Clock::Duration timeout);
  jsonrpc::JSON initParams() const;
  void setInitParams(jsonrpc::JSON params);
  /// The "capabilities" of the engine's initialize answer, once initialisation succeeded.
  std::optional<jsonrpc::JSON> serverCapabilities() const;
  void setServerCapabilitiesChangedHandler(std::function<void(const jsonrpc::JSON&)> handler);

  pid_t processID() const { return transport_->processID(); }
  bool isEngineRunning() const { return transport_->isRunning(); }

 private:
  struct Attempt;
  struct Turn {
    Future<void> previous;
    std::shared_ptr<Promise<void>> done;
  };

  explicit EngineInitialiezingServer(jsonrpc::JSON initParams,
                                     std::shared_ptr<jsonrpc::ProcessTransport> transport);
  void install();
  Turn takeTurn();
  std::shared_ptr<Attempt> pendingAttempt() const;
  void engineExited();
  void receiveRequest(const jsonrpc::Request& request, const jsonrpc::Responder& responder);
  void receiveNotification(const jsonrpc::Notification& notification);
  EngineAnswer keepOpen(const jsonrpc::Responder& responder);

  static Task<void> awaitTurn(Turn turn);
  static Task<void> prepare(std::shared_ptr<EngineInitialiezingServer> self,
                            std::shared_ptr<Attempt> dependsOn);
  static Task<void> initialize(std::shared_ptr<EngineInitialiezingServer> self,
                               std::shared_ptr<Attempt> attempt);
  static Task<void> initializationTurn(std::shared_ptr<EngineInitialiezingServer> self, Turn turn,
                                       std::shared_ptr<Attempt> attempt);
  static Task<jsonrpc::JSON> requestTurn(std::shared_ptr<EngineInitialiezingServer> self, Turn turn,
                                         std::shared_ptr<Attempt> dependsOn, std::string method,
                                         jsonrpc::JSON params, jsonrpc::RequestOptions options);
  static Task<void> notificationTurn(std::shared_ptr<EngineInitialiezingServer> self, Turn turn,
                                     std::shared_ptr<Attempt> dependsOn, std::string method,
                                     jsonrpc::JSON params);

  const std::shared_ptr<jsonrpc::ProcessTransport> transport_;
  std::shared_ptr<jsonrpc::Connection> connection_;

  mutable std::mutex mutex_;
  InitializingState state_ = InitializingState::uninitialized;
  Clock::Duration defaultTimeout_ = std::chrono::seconds(10);
  jsonrpc::JSON initParams_;
  std::optional<jsonrpc::JSON> serverCapabilities_;
  std::function<void(const jsonrpc::JSON&)> capabilitiesChangedHandler_;
  std::shared_ptr<Attempt> attempt_;  // the current initialisation; replaced by a new attempt
  Future<void> tail_;                 // the end of the last queued operation
  bool exited_ = false;
  std::weak_ptr<EngineMessageReceiver> receiver_;
  jsonrpc::RequestHandler requestHandler_;
  jsonrpc::NotificationHandler notificationHandler_;
  std::uint64_t nextOpenRequest_ = 0;
  std::map<std::uint64_t, jsonrpc::Responder> openRequests_;
};

}  // namespace tarvix
