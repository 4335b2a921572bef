/*
 * Holds every forwarded message back until one shared handshake has succeeded. Sending hands a
 * shared pointer to this object to a static coroutine, which awaits initialization() and then
 * calls the wrapped server. The mutex guards the handshake future, its result and the default
 * timeout, and is released before each co_await.
 */
#include "JSONRPC/InitializingServer.h"

namespace tarvix::jsonrpc {

std::shared_ptr<InitializingServer> InitializingServer::make(std::shared_ptr<Server> server,
                                                             InitializeParamsProvider provider) {
  return std::shared_ptr<InitializingServer>(new InitializingServer(std::move(server), std::move(provider)));
}

InitializingServer::InitializingServer(std::shared_ptr<Server> server, InitializeParamsProvider provider)
    : server_(std::move(server)), provider_(std::move(provider)) {}

void InitializingServer::setDefaultTimeout(std::optional<Clock::Duration> timeout) {
  std::lock_guard lock(mutex_);
  defaultTimeout_ = timeout;
}

std::optional<JSON> InitializingServer::initializeResult() const {
  std::lock_guard lock(mutex_);
  return initializeResult_;
}

RequestOptions InitializingServer::withDefaults(RequestOptions options) const {
  std::lock_guard lock(mutex_);
  if (!options.timeout) options.timeout = defaultTimeout_;
  return options;
}

Future<void> InitializingServer::initialization() {
  std::shared_ptr<Promise<void>> done;
  {
    std::lock_guard lock(mutex_);
    // The future is stored under the lock, so callers arriving together share one handshake. It is
    // spawned after the lock is released, because the handshake takes the same mutex.
    if (initialization_) return *initialization_;
    done = std::make_shared<Promise<void>>();
    initialization_ = done->future();
  }
  spawn(sharedPool(), handshake(shared_from_this(), done));
  return done->future();
}

// Static, with `self` passed by value, so the coroutine frame keeps the object alive even if every
// caller lets go of it.
Task<void> InitializingServer::handshake(std::shared_ptr<InitializingServer> self,
                                         std::shared_ptr<Promise<void>> done) {
  std::exception_ptr error;
  try {
    auto result =
        co_await self->server_->sendRequest("initialize", self->provider_(), self->withDefaults({}));
    {
      std::lock_guard lock(self->mutex_);
      self->initializeResult_ = std::move(result);
    }
    co_await self->server_->sendNotification("initialized", JSON::object());
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    {
      std::lock_guard lock(self->mutex_);
      // The reset comes before the promise fails: a waiter that wakes and sends again at once must
      // start a new handshake, not find the failed one.
      self->initialization_.reset();  // the next message tries again
    }
    done->setException(error);
    co_return;
  }
  done->setValue();
}

Task<JSON> InitializingServer::sendRequest(std::string method, JSON params, RequestOptions options) {
  return forwardRequest(shared_from_this(), std::move(method), std::move(params), options);
}

Task<void> InitializingServer::sendNotification(std::string method, JSON params) {
  return forwardNotification(shared_from_this(), std::move(method), std::move(params));
}

Task<JSON> InitializingServer::forwardRequest(std::shared_ptr<InitializingServer> self, std::string method,
                                              JSON params, RequestOptions options) {
  const auto ready = self->initialization();
  co_await ready;
  // Defaults are applied after the wait, so a timeout set during the handshake still counts, and
  // the time spent waiting is not charged to this request.
  co_return co_await self->server_->sendRequest(std::move(method), std::move(params),
                                                self->withDefaults(options));
}

Task<void> InitializingServer::forwardNotification(std::shared_ptr<InitializingServer> self,
                                                   std::string method, JSON params) {
  // A failed handshake throws at the co_await, so the notification is not sent.
  const auto ready = self->initialization();
  co_await ready;
  co_await self->server_->sendNotification(std::move(method), std::move(params));
}

}  // namespace tarvix::jsonrpc
