// The client's XPC connection: its state lives on its private queue; the bus's answers are turned
// into replies, interruptions and invalidations there.
#include "XPC/XPCConnection.h"

namespace tarvix {

namespace {

bool isSpawnFailure(const std::string& errorName) {
  // The final dot makes this match the whole family of activation errors, such as a missing
  // executable or a failed start.
  return errorName.starts_with("org.freedesktop.DBus.Error.Spawn.");
}

// Errors that say the service cannot be reached on this connection at all.
bool makesConnectionInvalid(const std::string& errorName) {
  // NoReply is absent on purpose: callFailed() treats it as an interruption, after which the
  // connection stays usable.
  return errorName == bus::errors::disconnected || errorName == bus::errors::serviceUnknown ||
         errorName == bus::errors::nameHasNoOwner || errorName == bus::errors::accessDenied ||
         isSpawnFailure(errorName);
}

}  // namespace

std::shared_ptr<XPCConnection> XPCConnection::forMachService(std::string machServiceName,
                                                             XPCInterface remoteInterface) {
  // The constructor is private, so std::make_shared cannot call it; shared ownership is required
  // because the methods use shared_from_this().
  return std::shared_ptr<XPCConnection>(
      new XPCConnection(std::move(machServiceName), std::move(remoteInterface)));
}

XPCConnection::XPCConnection(std::string machServiceName, XPCInterface remoteInterface)
    : serviceName_(std::move(machServiceName)),
      interface_(std::move(remoteInterface)),
      queue_(makeStrand()) {}

XPCConnection::~XPCConnection() {
  // Queued work holds a strong reference, so none is pending here and the state can be touched off
  // the queue. The invalidation handler is not run.
  closeWatch_.reset();
  ownerWatch_.reset();
  if (bus_) bus_->close();
}

void XPCConnection::setInvalidationHandler(std::function<void()> handler) {
  std::lock_guard lock(handlersMutex_);
  invalidationHandler_ = std::move(handler);
}

void XPCConnection::setInterruptionHandler(std::function<void()> handler) {
  std::lock_guard lock(handlersMutex_);
  interruptionHandler_ = std::move(handler);
}

// The bus connection is opened here, on the caller's thread, not on the queue: opening blocks for the
// connect and the daemon's greeting, and the queue is a strand of the shared pool.
void XPCConnection::resume() {
  std::shared_ptr<bus::Connection> bus;
  std::string failure;
  try {
    // The connection's own link: a reply runs on its bus thread when the queue is idle.
    bus = bus::Connection::openSession({.deliversOnBusThread = true});
  } catch (const std::exception& error) {
    failure = std::string("the session bus cannot be reached (") + error.what() + ")";
  }
  // The outcome is handed to the queue either way: a null bus with a failure text means that
  // opening failed.
  queue_->post([self = shared_from_this(), bus = std::move(bus), failure = std::move(failure)]() mutable {
    self->resumeOnQueue(std::move(bus), failure);
  });
}

void XPCConnection::invalidate() {
  queue_->post([self = shared_from_this()] { self->invalidateOnQueue("it was invalidated by its owner"); });
}

void XPCConnection::sendMessage(std::string member, bus::Arguments arguments, ReplyHandler reply,
                                ErrorHandler onError) {
  Message message{std::move(member), std::move(arguments), std::move(reply), std::move(onError)};
  // A continuation: a caller on the pool sends and then waits for the reply, so the send runs next on
  // its thread instead of waking another.
  queue_->postContinuation([self = shared_from_this(), message = std::move(message)]() mutable {
    self->sendOnQueue(std::move(message));
  });
}

void XPCConnection::resumeOnQueue(std::shared_ptr<bus::Connection> bus, const std::string& failure) {
  if (state_ != State::suspended) {
    // A second resume(), or one after invalidate(), has opened a link that nobody needs, so it is
    // closed and the existing state stays.
    if (bus) bus->close();
    return;
  }
  state_ = State::resumed;
  if (!bus) {
    invalidateOnQueue(failure);
    return;
  }
  bus_ = std::move(bus);
  // The observers hold weak references; a strong one would form a cycle through the bus connection
  // and keep this object alive.
  std::weak_ptr<XPCConnection> weak = weak_from_this();
  closeWatch_ = bus_->onClose(queue_, [weak] {
    if (auto self = weak.lock()) self->invalidateOnQueue("the bus connection closed");
  });
  spawn(queue_, watchOwner(weak, bus_, serviceName_, queue_));
  // state_ is already resumed, so sendOnQueue() sends these in their original order instead of
  // putting them back in waiting_.
  for (auto& message : std::exchange(waiting_, {})) sendOnQueue(std::move(message));
}

// Static, with its inputs passed by value, so that a suspended wait does not keep the connection
// alive.
Task<void> XPCConnection::watchOwner(std::weak_ptr<XPCConnection> weak, std::shared_ptr<bus::Connection> bus,
                                     std::string name, ExecutorRef queue) {
  Subscription watch;
  try {
    auto pending =
        bus->watchNameOwner(std::move(name), std::move(queue), [weak](const bus::NameOwnerChange& change) {
          if (auto self = weak.lock()) self->ownerChanged(change);
        });
    watch = co_await std::move(pending);
  } catch (const std::exception&) {
    // The bus connection closed meanwhile; its close observer invalidates the connection.
    co_return;
  }
  auto self = weak.lock();
  // The connection may have been invalidated during the wait. The subscription is then dropped
  // with this coroutine instead of being stored after invalidateOnQueue() has cleared the others.
  if (self && self->state_ == State::resumed) self->ownerWatch_ = std::move(watch);
}

void XPCConnection::ownerChanged(const bus::NameOwnerChange& change) {
  // An empty old owner means that the service has just appeared, for instance because our first
  // message started it. A change from ":1.5" to nothing or to ":1.9" counts, if we had sent
  // something. Clearing the flag keeps a NoReply for the same loss from notifying again.
  if (change.oldOwner.empty() || !talkedToOwner_) return;
  talkedToOwner_ = false;
  notifyInterruption();
}

void XPCConnection::sendOnQueue(Message message) {
  if (state_ == State::suspended) {
    waiting_.push_back(std::move(message));
    return;
  }
  if (state_ == State::invalidated) {
    message.onError(invalidError());
    return;
  }
  const XPCMember* member = interface_.member(message.member);
  // This and the signature check fail only the one message, before anything reaches the bus; the
  // connection stays resumed.
  if (!member) {
    message.onError(
        xpcConnectionError(NSXPCConnectionInvalid, serviceName_,
                           "the interface " + interface_.name + " has no member " + message.member));
    return;
  }
  // For a member that takes "ay", a string argument fails with "<member> takes ay, not s".
  if (bus::signatureOf(message.arguments) != member->inSignature) {
    message.onError(xpcConnectionError(
        NSXPCConnectionInvalid, serviceName_,
        message.member + " takes " + member->inSignature + ", not " + bus::signatureOf(message.arguments)));
    return;
  }
  // Set before the call starts, so a loss of the owner from here on counts as an interruption.
  talkedToOwner_ = true;
  bus::MethodCall call{serviceName_, interface_.objectPath, interface_.name, message.member,
                       std::move(message.arguments)};
  // The callback carries copies of the name and signature beside a weak reference, so finish() can
  // end the message even when the connection no longer exists. The arguments have been moved into
  // the call, but the handlers stay in the message.
  bus_->startCall(std::move(call), bus::Timeout::infinite(), queue_,
                  [weak = weak_from_this(), serviceName = serviceName_, outSignature = member->outSignature,
                   message = std::move(message)](bus::CallOutcome outcome) {
                    finish(weak, serviceName, outSignature, message, std::move(outcome));
                  });
}

void XPCConnection::finish(const std::weak_ptr<XPCConnection>& weak, const std::string& serviceName,
                           const std::string& outSignature, const Message& message,
                           bus::CallOutcome outcome) {
  if (!outcome.error) {
    // A matching reply is delivered without looking at the connection, so it arrives even if that
    // has been invalidated or destroyed.
    if (bus::signatureOf(outcome.results) == outSignature) {
      message.reply(std::move(outcome.results));
      return;
    }
    message.onError(
        xpcConnectionError(NSXPCConnectionReplyInvalid, serviceName,
                           "expected " + outSignature + ", got " + bus::signatureOf(outcome.results)));
    return;
  }
  // Whatever was thrown becomes a BusError, because callFailed() decides by the error's name;
  // other exceptions get the generic failed name.
  std::optional<bus::BusError> failure;
  try {
    std::rethrow_exception(outcome.error);
  } catch (const bus::BusError& error) {
    failure = error;
  } catch (const std::exception& error) {
    failure = bus::BusError(bus::errors::failed, error.what());
  } catch (...) {
    failure = bus::BusError(bus::errors::failed, "The call failed.");
  }
  auto self = weak.lock();
  // With the connection gone there is no state to change and no interruption or invalidation
  // handler to run; only the message is told.
  if (!self) {
    message.onError(xpcConnectionError(NSXPCConnectionInvalid, serviceName, failure->what()));
    return;
  }
  // callFailed() runs first, so an interruption or invalidation handler is called before this
  // message's own error handler.
  message.onError(self->callFailed(*failure));
}

NSError XPCConnection::callFailed(const bus::BusError& failure) {
  const std::string reason = failure.name() + ": " + failure.message();
  // The daemon answers NoReply when the service left the bus without replying: it went away mid-call.
  if (failure.name() == bus::errors::noReply) {
    // Several calls can fail with NoReply when one service dies, and ownerChanged() may report it
    // too; whichever comes first clears the flag and notifies.
    if (std::exchange(talkedToOwner_, false)) notifyInterruption();
    return xpcConnectionError(NSXPCConnectionInterrupted, serviceName_, reason);
  }
  if (makesConnectionInvalid(failure.name())) {
    // Must come before invalidError(), which quotes the stored reason. If the connection was
    // already invalid, this does nothing and the earlier reason is reported.
    invalidateOnQueue(reason);
    return invalidError();
  }
  // Any other error, such as one returned by the service itself, fails this message alone.
  return xpcConnectionError(NSXPCConnectionInvalid, serviceName_, reason);
}

NSError XPCConnection::invalidError() const {
  return xpcConnectionError(NSXPCConnectionInvalid, serviceName_, invalidationReason_);
}

void XPCConnection::invalidateOnQueue(const std::string& reason) {
  // The first reason wins, and this check is what limits the invalidation handler to one run.
  if (state_ == State::invalidated) return;
  state_ = State::invalidated;
  invalidationReason_ = reason;
  closeWatch_.reset();
  ownerWatch_.reset();
  // Closing fails every call still waiting, each through its own error handler.
  if (auto bus = std::exchange(bus_, nullptr)) bus->close();
  // These are messages sent before resume() took effect; they never reached the bus and fail here.
  for (auto& message : std::exchange(waiting_, {})) message.onError(invalidError());
  std::function<void()> handler;
  {
    // The handler is copied under the lock and called after it is released; the mutex is not
    // recursive, so a handler that sets a handler would otherwise deadlock.
    std::lock_guard lock(handlersMutex_);
    handler = invalidationHandler_;
  }
  if (handler) handler();
}

void XPCConnection::notifyInterruption() {
  std::function<void()> handler;
  {
    std::lock_guard lock(handlersMutex_);
    handler = interruptionHandler_;
  }
  if (handler) handler();
}

}  // namespace tarvix
