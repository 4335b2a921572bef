// The service's XPC listener: one exported object on the bus, a connection per caller, callers of
// other users refused.
#include "XPC/XPCListener.h"

#include <unistd.h>

#include <cstdlib>

namespace tarvix {

std::shared_ptr<XPCListener> XPCListener::forMachService(std::string machServiceName,
                                                         XPCInterface exportedInterface,
                                                         ExecutorRef executor) {
  return std::shared_ptr<XPCListener>(
      new XPCListener(std::move(machServiceName), std::move(exportedInterface), std::move(executor)));
}

XPCListener::XPCListener(std::string machServiceName, XPCInterface exportedInterface, ExecutorRef executor)
    : serviceName_(std::move(machServiceName)),
      interface_(std::move(exportedInterface)),
      executor_(std::move(executor)) {}

XPCListener::~XPCListener() {
  invalidate();
}

void XPCListener::setShouldAcceptNewConnection(AcceptHandler handler) {
  acceptHandler_ = std::move(handler);
}

bus::Interface XPCListener::busInterface() {
  std::weak_ptr<XPCListener> weak = weak_from_this();
  bus::Interface result{interface_.name, {}};
  for (const auto& member : interface_.members) {
    result.methods.push_back({member.name, member.inSignature, member.outSignature,
                              [weak](bus::IncomingCall call, bus::MethodReply reply) {
                                if (auto self = weak.lock()) {
                                  self->handleCall(std::move(call), std::move(reply));
                                } else {
                                  reply.fail(bus::errors::serviceUnknown, "The service is shutting down.");
                                }
                              },
                              member.inNames, member.outNames});
  }
  return result;
}

Task<void> XPCListener::resume() {
  // An activated service is told which bus started it; that is the bus its caller waits on.
  const char* starter = std::getenv("DBUS_STARTER_ADDRESS");
  // The listener's own link: what arrives runs on its bus thread when the listener's queue is idle.
  const bus::ConnectionOptions options{.deliversOnBusThread = true};
  bus_ =
      starter && *starter ? bus::Connection::open(starter, options) : bus::Connection::openSession(options);
  // The object is there before the name, so the message that started us finds it.
  exported_ = bus_->exportObject(interface_.objectPath, {busInterface()}, executor_);
  auto request = bus_->requestName(serviceName_);
  const auto result = co_await std::move(request);
  if (result != bus::NameRequestResult::primaryOwner && result != bus::NameRequestResult::alreadyOwner) {
    throw XPCListenerError("Another process owns the service name " + serviceName_ + ".");
  }
}

void XPCListener::invalidate() {
  exported_.reset();
  peers_.clear();
  if (auto bus = std::exchange(bus_, nullptr)) bus->close();
}

void XPCListener::handleCall(bus::IncomingCall call, bus::MethodReply reply) {
  if (call.uid != ::geteuid()) {
    reply.fail(bus::errors::accessDenied, "Only the service's own user may call it.");
    return;
  }
  Peer& peer = peerFor(call);
  if (peer.refused) {
    reply.fail(bus::errors::accessDenied, "The service refused the connection.");
    return;
  }
  // The handler may drop the connection's state (the caller left); keep it for this message.
  auto connection = peer.connection;
  auto object = connection->exportedObject();
  object->handleMessage(*connection, call.member, std::move(call.arguments), std::move(reply));
}

XPCListener::Peer& XPCListener::peerFor(const bus::IncomingCall& call) {
  auto found = peers_.find(call.sender);
  if (found != peers_.end()) return found->second;

  Peer peer;
  peer.connection = std::make_shared<XPCIncomingConnection>(call.sender, call.uid, call.pid);
  const bool accepted = acceptHandler_ && acceptHandler_(*peer.connection);
  peer.refused = !accepted || !peer.connection->exportedObject();
  auto& stored = peers_.emplace(call.sender, std::move(peer)).first->second;
  if (bus_) spawn(executor_, watchPeer(weak_from_this(), bus_, call.sender, executor_));
  return stored;
}

Task<void> XPCListener::watchPeer(std::weak_ptr<XPCListener> weak, std::shared_ptr<bus::Connection> bus,
                                  std::string peerName, ExecutorRef executor) {
  Subscription watch;
  std::optional<std::string> owner;
  try {
    auto pending =
        bus->watchNameOwner(peerName, executor, [weak, peerName](const bus::NameOwnerChange& change) {
          if (!change.newOwner.empty()) return;
          if (auto self = weak.lock()) self->peerLeft(peerName);
        });
    watch = co_await std::move(pending);
    // The caller may have left before the watch was in place.
    auto ownerQuery = bus->nameOwner(peerName);
    owner = co_await std::move(ownerQuery);
  } catch (const std::exception&) {
    co_return;  // the listener's bus connection closed
  }
  auto self = weak.lock();
  if (!self) co_return;
  if (!owner) {
    self->peerLeft(peerName);
    co_return;
  }
  auto found = self->peers_.find(peerName);
  if (found != self->peers_.end()) found->second.departureWatch = std::move(watch);
}

void XPCListener::peerLeft(const std::string& peerName) {
  auto found = peers_.find(peerName);
  if (found == peers_.end()) return;
  auto connection = std::move(found->second.connection);
  peers_.erase(found);
  if (const auto& handler = connection->invalidationHandler()) handler();
}

}  // namespace tarvix
