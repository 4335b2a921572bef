// The client's end of an XPC connection, on the session bus: NSXPCConnection for a Mach service.
//
// A connection owns a bus connection of its own, opened by `resume()`. Messages go to the service's
// well-known name, so the first one starts the service through bus activation when it is not running.
// Each message waits for its reply without a time limit (an explicit infinite bus timeout) and ends
// in exactly one of its two handlers: the reply's values, or a Foundation XPC error.
//
// What the bus reports becomes what XPC reports:
// - the service's name lost its owner after we talked to it, or a call's recipient left the bus
//   without replying: the interruption handler runs; that call fails with NSXPCConnectionInterrupted.
//   The connection stays usable: the next message starts the service again.
// - the bus connection closed, or the name cannot be reached (no owner and nothing to activate, or the
//   service refused us): the connection is invalidated, the invalidation handler runs once, and this
//   and every later message fail with NSXPCConnectionInvalid.
// - a reply whose values do not match the member's signature fails with NSXPCConnectionReplyInvalid.
//
// Handlers, replies and errors run on the connection's private serial queue; every method may be
// called from any thread.
#pragma once

#include "Bus/Bus.h"
#include "Concurrency/Concurrency.h"
#include "XPC/NSError.h"
#include "XPC/XPCInterface.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

class XPCConnection : public std::enable_shared_from_this<XPCConnection> {
 public:
  using ReplyHandler = std::function<void(bus::Arguments results)>;
  using ErrorHandler = std::function<void(const NSError& error)>;

  /// A connection to the service named `machServiceName` speaking `remoteInterface`; nothing reaches the
  /// bus before `resume()`.
  static std::shared_ptr<XPCConnection> forMachService(std::string machServiceName,
                                                       XPCInterface remoteInterface);
  /// Closes the bus connection: messages still waiting fail with NSXPCConnectionInvalid.
  ~XPCConnection();
  XPCConnection(const XPCConnection&) = delete;
  XPCConnection& operator=(const XPCConnection&) = delete;

  const std::string& serviceName() const { return serviceName_; }
  const XPCInterface& remoteInterface() const { return interface_; }
  /// The private queue that handlers run on.
  const ExecutorRef& queue() const { return queue_; }

  /// An empty handler removes the one set before; once this returns, the old one is not called again
  /// unless it is running on the queue right now.
  void setInvalidationHandler(std::function<void()> handler);
  void setInterruptionHandler(std::function<void()> handler);

  /// Connects to the session bus (DBUS_SESSION_BUS_ADDRESS), blocking for the connect and the bus's
  /// greeting; a failure invalidates the connection. Messages sent before wait for it.
  void resume();
  /// Closes the connection for good; the invalidation handler runs once.
  void invalidate();

  /// Sends the member `member` of the remote interface with `arguments`, which must match its request
  /// signature. Exactly one of `reply` and `onError` runs, on the queue.
  void sendMessage(std::string member, bus::Arguments arguments, ReplyHandler reply, ErrorHandler onError);

 private:
  struct Message {
    std::string member;
    bus::Arguments arguments;
    ReplyHandler reply;
    ErrorHandler onError;
  };
  enum class State { suspended, resumed, invalidated };

  XPCConnection(std::string machServiceName, XPCInterface remoteInterface);

  // Everything below runs on the queue.
  void resumeOnQueue(std::shared_ptr<bus::Connection> bus, const std::string& failure);
  void sendOnQueue(Message message);
  void invalidateOnQueue(const std::string& reason);
  void ownerChanged(const bus::NameOwnerChange& change);
  NSError callFailed(const bus::BusError& failure);
  NSError invalidError() const;
  void notifyInterruption();
  // Ends a message with its call's outcome.
  static void finish(const std::weak_ptr<XPCConnection>& weak, const std::string& serviceName,
                     const std::string& outSignature, const Message& message, bus::CallOutcome outcome);
  static Task<void> watchOwner(std::weak_ptr<XPCConnection> weak, std::shared_ptr<bus::Connection> bus,
                               std::string name, ExecutorRef queue);

  const std::string serviceName_;
  const XPCInterface interface_;
  const ExecutorRef queue_;

  std::mutex handlersMutex_;
  std::function<void()> invalidationHandler_;
  std::function<void()> interruptionHandler_;

  State state_ = State::suspended;
  std::string invalidationReason_;
  std::shared_ptr<bus::Connection> bus_;
  std::vector<Message> waiting_;
  Subscription closeWatch_;
  Subscription ownerWatch_;
  // Whether a message went out since the owner last changed: only a service we talked to can interrupt.
  bool talkedToOwner_ = false;
};

}  // namespace tarvix
