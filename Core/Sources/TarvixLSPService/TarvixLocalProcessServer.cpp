/*
 * Runs the completion agent behind a stack of layers: the process transport carries bytes, the
 * framed transport cuts them into messages, the custom transport reports outgoing requests, and
 * the JSON-RPC connection sits on top. Outgoing messages pass through runningServer(), which
 * refuses them once the agent or the connection is gone. Written completion requests come back
 * through recordRequest() on the writing thread and are stored on the main executor. The mutex
 * guards the connection and the termination handler, which processExited() uses on the reading
 * context.
 */
#include "TarvixLSPService/TarvixLocalProcessServer.h"

#include "Concurrency/ExecutorCheck.h"

namespace tarvix {
namespace {

jsonrpc::JSONRPCError agentNotRunning() {
  return jsonrpc::JSONRPCError::serverUnavailable("The completion agent is not running.");
}

}  // namespace

std::shared_ptr<TarvixLocalProcessServer> TarvixLocalProcessServer::launch(
    const jsonrpc::ExecutionParameters& parameters) {
  // Built with new because the constructor is private; shared ownership must exist before
  // recordRequest() can use weak_from_this().
  auto server = std::shared_ptr<TarvixLocalProcessServer>(
      new TarvixLocalProcessServer(jsonrpc::ProcessTransport::launch(parameters)));
  // Both callbacks are stored in objects that the server owns, so a strong pointer here would form
  // a cycle and the destructor would never run.
  std::weak_ptr<TarvixLocalProcessServer> weak = server;
  server->customTransport_->setOnWriteRequest([weak](const OutgoingRequestView& request) {
    if (auto self = weak.lock()) self->recordRequest(request);
  });
  auto connection = server->wrappedServer();
  connection->internalServer()->setCloseHandler([weak] {
    if (auto self = weak.lock()) self->processExited();
  });
  // Started last, so that the write and close handlers are in place before the first message or an
  // early exit.
  connection->start();
  return server;
}

TarvixLocalProcessServer::TarvixLocalProcessServer(std::shared_ptr<jsonrpc::ProcessTransport> transport)
    : transport_(std::move(transport)),
      customTransport_(
          std::make_shared<CustomDataTransport>(std::make_shared<jsonrpc::FramedTransport>(transport_))),
      wrappedServer_(CustomJSONRPCLanguageServer::make(customTransport_)) {}

TarvixLocalProcessServer::~TarvixLocalProcessServer() {
  // Removed before the agent is ended, so that this shutdown is not handled as an exit. The
  // connection is already null if processExited() ran earlier.
  if (auto connection = wrappedServer()) connection->internalServer()->setCloseHandler(nullptr);
  transport_->terminate();
  transport_->close();
}

std::shared_ptr<CustomJSONRPCLanguageServer> TarvixLocalProcessServer::wrappedServer() const {
  std::lock_guard lock(mutex_);
  return wrappedServer_;
}

std::shared_ptr<CustomJSONRPCLanguageServer> TarvixLocalProcessServer::runningServer() const {
  // The local shared pointer keeps the connection alive for the caller even if processExited()
  // resets the member meanwhile. The process is checked as well, because it can be gone before the
  // close handler has run.
  auto connection = wrappedServer();
  if (!connection || !isProcessRunning()) return nullptr;
  return connection;
}

// Not a coroutine: when the agent is not running, the error is thrown by the call itself, not when
// the task is awaited.
Task<JSON> TarvixLocalProcessServer::sendRequest(std::string method, JSON params,
                                                 jsonrpc::RequestOptions options) {
  auto connection = runningServer();
  if (!connection) throw agentNotRunning();
  return connection->sendRequest(std::move(method), std::move(params), options);
}

Task<void> TarvixLocalProcessServer::sendNotification(std::string method, JSON params) {
  auto connection = runningServer();
  if (!connection) throw agentNotRunning();
  return connection->sendNotification(std::move(method), std::move(params));
}

jsonrpc::RequestHandler TarvixLocalProcessServer::requestHandler() const {
  auto connection = wrappedServer();
  return connection ? connection->requestHandler() : nullptr;
}

void TarvixLocalProcessServer::setRequestHandler(jsonrpc::RequestHandler handler) {
  // After the agent has exited there is no connection to hold the handler, so it is dropped
  // silently.
  if (auto connection = wrappedServer()) connection->setRequestHandler(std::move(handler));
}

jsonrpc::NotificationHandler TarvixLocalProcessServer::notificationHandler() const {
  auto connection = wrappedServer();
  return connection ? connection->notificationHandler() : nullptr;
}

void TarvixLocalProcessServer::setNotificationHandler(jsonrpc::NotificationHandler handler) {
  if (auto connection = wrappedServer()) connection->setNotificationHandler(std::move(handler));
}

void TarvixLocalProcessServer::setTerminationHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  terminationHandler_ = std::move(handler);
}

const std::vector<jsonrpc::RequestID>& TarvixLocalProcessServer::ongoingCompletionRequestIDs() const {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  return ongoingCompletionRequestIDs_;
}

// Runs on the writing thread: only schedules the main-executor append, so the write is not delayed.
void TarvixLocalProcessServer::recordRequest(const OutgoingRequestView& request) {
  if (request.method != "getCompletions") return;
  std::weak_ptr<TarvixLocalProcessServer> weak = weak_from_this();
  // The id is copied into the task, which runs after this call and its request view have ended.
  MainExecutor::shared()->post([weak, id = request.id] {
    if (auto self = weak.lock()) self->ongoingCompletionRequestIDs_.push_back(id);
  });
}

// On the reading context, after the connection has failed every pending request. A link that broke
// while the agent runs ends the agent too: it could never be understood again.
void TarvixLocalProcessServer::processExited() {
  if (transport_->isRunning()) transport_->terminate();
  transport_->close();
  std::function<void()> handler;
  {
    // The connection is dropped before the handler runs, so the handler already sees
    // wrappedServer() as null. It is called outside the lock because it may call back into methods
    // that take the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    wrappedServer_.reset();
    handler = terminationHandler_;
  }
  if (handler) handler();
}

Task<void> TarvixLocalProcessServer::cancelOngoingCompletionRequests() {
  auto connection = runningServer();
  if (!connection) co_return;
  co_await runOn(MainExecutor::shared(), cancelOnMain(shared_from_this(), std::move(connection)));
}

Task<void> TarvixLocalProcessServer::cancelOnMain(std::shared_ptr<TarvixLocalProcessServer> self,
                                                  std::shared_ptr<CustomJSONRPCLanguageServer> connection) {
  // Iterates over a copy: while a send is awaited, the main executor can run a recordRequest()
  // task whose push_back would invalidate iterators into the member.
  const auto ids = self->ongoingCompletionRequestIDs_;
  for (const auto& id : ids) {
    try {
      auto sending = connection->sendNotification("$/cancelRequest", JSON{{"id", jsonrpc::idToJSON(id)}});
      co_await std::move(sending);
    } catch (const std::exception&) {
      // A failed cancel is skipped; the rest are still sent.
    }
  }
  self->ongoingCompletionRequestIDs_.clear();
}

}  // namespace tarvix
