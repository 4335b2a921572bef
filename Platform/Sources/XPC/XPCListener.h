// The service's end: NSXPCListener for a Mach service, on the session bus.
//
// The listener takes the service's well-known name and exports one object at the interface's path.
// Each caller (a unique bus name) is an accepted connection of its own: on its first message the
// listener makes an `XPCIncomingConnection` for it and asks the accept handler, which sets the
// exported object that serves that caller from then on, or refuses it. The caller's state goes when it
// leaves the bus (its invalidation handler runs then).
//
// Only the user's own processes reach the user's session bus; the listener also refuses, with
// AccessDenied, every message from a process whose uid is not its own, and every message of a caller
// that the accept handler refused.
#pragma once

#include "Bus/Bus.h"
#include "Concurrency/Concurrency.h"
#include "XPC/XPCInterface.h"

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace tarvix {

class XPCIncomingConnection;

/// What serves an accepted connection: one call per message, on the listener's executor. `reply` takes
/// the member's reply values, now or later from any thread; a reply dropped unanswered fails the call.
class XPCExportedObject {
 public:
  virtual ~XPCExportedObject() = default;
  virtual void handleMessage(const XPCIncomingConnection& connection, const std::string& member,
                             bus::Arguments arguments, bus::MethodReply reply) = 0;
};

/// One caller of the listener.
class XPCIncomingConnection {
 public:
  XPCIncomingConnection(std::string peerName, uid_t uid, pid_t pid)
      : peerName_(std::move(peerName)), uid_(uid), pid_(pid) {}

  /// The caller's unique bus name.
  const std::string& peerName() const { return peerName_; }
  uid_t effectiveUserIdentifier() const { return uid_; }
  /// 0 when the bus could not tell.
  pid_t processIdentifier() const { return pid_; }

  void setExportedObject(std::shared_ptr<XPCExportedObject> object) { exportedObject_ = std::move(object); }
  const std::shared_ptr<XPCExportedObject>& exportedObject() const { return exportedObject_; }
  /// Runs on the listener's executor when the caller has left the bus.
  void setInvalidationHandler(std::function<void()> handler) { invalidationHandler_ = std::move(handler); }
  const std::function<void()>& invalidationHandler() const { return invalidationHandler_; }

 private:
  std::string peerName_;
  uid_t uid_;
  pid_t pid_;
  std::shared_ptr<XPCExportedObject> exportedObject_;
  std::function<void()> invalidationHandler_;
};

class XPCListenerError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

class XPCListener : public std::enable_shared_from_this<XPCListener> {
 public:
  /// Returns whether to accept the caller; to accept, set its exported object.
  using AcceptHandler = std::function<bool(XPCIncomingConnection& connection)>;

  /// A listener for `machServiceName` serving `exportedInterface`; messages and the accept handler run
  /// on `executor`.
  static std::shared_ptr<XPCListener> forMachService(std::string machServiceName,
                                                     XPCInterface exportedInterface, ExecutorRef executor);
  ~XPCListener();
  XPCListener(const XPCListener&) = delete;
  XPCListener& operator=(const XPCListener&) = delete;

  void setShouldAcceptNewConnection(AcceptHandler handler);

  /// Connects to the bus that started the service (DBUS_STARTER_ADDRESS), else to the session bus,
  /// exports the object and takes the name. Throws bus::BusError, or XPCListenerError when another
  /// process owns the name. Call it, and `invalidate()`, on the executor.
  Task<void> resume();
  /// Gives up the name and the object and forgets every caller.
  void invalidate();

  /// Callers known now (accepted or refused); for tests.
  std::size_t connectionCount() const { return peers_.size(); }

 private:
  struct Peer {
    std::shared_ptr<XPCIncomingConnection> connection;
    bool refused = false;
    Subscription departureWatch;
  };

  XPCListener(std::string machServiceName, XPCInterface exportedInterface, ExecutorRef executor);

  bus::Interface busInterface();
  void handleCall(bus::IncomingCall call, bus::MethodReply reply);
  Peer& peerFor(const bus::IncomingCall& call);
  void peerLeft(const std::string& peerName);
  static Task<void> watchPeer(std::weak_ptr<XPCListener> weak, std::shared_ptr<bus::Connection> bus,
                              std::string peerName, ExecutorRef executor);

  const std::string serviceName_;
  const XPCInterface interface_;
  const ExecutorRef executor_;
  AcceptHandler acceptHandler_;
  std::shared_ptr<bus::Connection> bus_;
  Subscription exported_;
  std::map<std::string, Peer> peers_;
};

}  // namespace tarvix
