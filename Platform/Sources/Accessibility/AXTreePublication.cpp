// The publishing side: each call of another process answered from this process's tree.
#include "Accessibility/AXTreePublication.h"

#include "Accessibility/AXBusProtocol.h"
#include "Bus/Bus.h"

#include <unistd.h>

namespace tarvix {
namespace {

namespace protocol = ax_bus_protocol;

using Node = std::uint64_t;

// The tree's answers to the calls, in wire form. Runs on the publication's executor.
class TreeResponder {
 public:
  TreeResponder(std::shared_ptr<AXElementTree> tree, pid_t pid) : tree_(std::move(tree)), pid_(pid) {}

  bus::Arguments copyAttributeValue(const bus::Arguments& arguments) const {
    auto [node, attribute] = target(arguments, 2);
    return valueReply(tree_->copyAttributeValue(element(node), attribute, kUnknownTimeout));
  }

  bus::Arguments copyParameterizedAttributeValue(const bus::Arguments& arguments) const {
    auto [node, attribute] = target(arguments, 3);
    auto parameter = decode(arguments[2]);
    if (!parameter) return valueReply(AXError::illegalArgument);
    return valueReply(
        tree_->copyParameterizedAttributeValue(element(node), attribute, *parameter, kUnknownTimeout));
  }

  bus::Arguments isAttributeSettable(const bus::Arguments& arguments) const {
    auto [node, attribute] = target(arguments, 2);
    auto settable = tree_->isAttributeSettable(element(node), attribute, kUnknownTimeout);
    return {code(settable.error()), bus::Value(settable && *settable)};
  }

  bus::Arguments setAttributeValue(const bus::Arguments& arguments) const {
    auto [node, attribute] = target(arguments, 3);
    auto value = decode(arguments[2]);
    if (!value) return {code(AXError::illegalArgument)};
    return {code(tree_->setAttributeValue(element(node), attribute, *value, kUnknownTimeout))};
  }

  bus::Arguments performAction(const bus::Arguments& arguments) const {
    auto [node, action] = target(arguments, 2);
    return {code(tree_->performAction(element(node), action, kUnknownTimeout))};
  }

 private:
  // The caller's messaging timeout stays on its side: it is the caller that stops waiting.
  static constexpr AXBackend::Timeout kUnknownTimeout = AXBackend::Timeout::zero();

  // The element's node and the attribute (or action) that every call starts with. The bus layer has
  // checked the signature already.
  static std::pair<Node, std::string> target(const bus::Arguments& arguments, std::size_t count) {
    if (arguments.size() != count) throw bus::BusError(bus::errors::invalidArgs, "Unexpected arguments.");
    return {arguments[0].get<Node>(), arguments[1].get<std::string>()};
  }

  static bus::Value code(AXError error) { return bus::Value(rawValue(error)); }

  static bus::Arguments valueReply(const AXResult<AXAttributeValue>& result) {
    if (!result) return {code(result.error()), protocol::encodeNone()};
    return {code(AXError::success), protocol::encode(*result)};
  }

  AXElementID element(Node node) const { return {pid_, node}; }

  // Elements inside a value the caller sends must be of the published process.
  std::optional<AXAttributeValue> decode(const bus::Value& value) const {
    return protocol::decode(value, [this](const AXElementID& id) -> std::optional<AXUIElement> {
      if (id.pid != pid_) return std::nullopt;
      return AXUIElement(tree_, id);
    });
  }

  std::shared_ptr<AXElementTree> tree_;
  pid_t pid_;
};

using Answer = bus::Arguments (TreeResponder::*)(const bus::Arguments&) const;

bus::Method method(const std::shared_ptr<const TreeResponder>& responder, const char* name,
                   std::string inSignature, std::string outSignature, Answer answer) {
  auto handler = [responder, answer](bus::IncomingCall call, bus::MethodReply reply) {
    if (call.uid != ::geteuid()) {
      reply.fail(bus::errors::accessDenied, "Only the user's own processes may read this tree.");
      return;
    }
    bus::Arguments results;
    try {
      results = ((*responder).*answer)(call.arguments);
    } catch (const bus::BusError& error) {
      reply.fail(error.name(), error.what());
      return;
    }
    reply.send(std::move(results));
  };
  return bus::Method{name, std::move(inSignature), std::move(outSignature), std::move(handler)};
}

bus::Interface makeInterface(std::shared_ptr<AXElementTree> tree, pid_t pid) {
  auto responder = std::make_shared<const TreeResponder>(std::move(tree), pid);
  const std::string value = protocol::valueSignature;
  return bus::Interface{
      protocol::interfaceName,
      {
          method(responder, protocol::copyAttributeValue, "ts", "i" + value,
                 &TreeResponder::copyAttributeValue),
          method(responder, protocol::copyParameterizedAttributeValue, "ts" + value, "i" + value,
                 &TreeResponder::copyParameterizedAttributeValue),
          method(responder, protocol::isAttributeSettable, "ts", "ib", &TreeResponder::isAttributeSettable),
          method(responder, protocol::setAttributeValue, "ts" + value, "i",
                 &TreeResponder::setAttributeValue),
          method(responder, protocol::performAction, "ts", "i", &TreeResponder::performAction),
      }};
}

class BusTreePublication final : public AXTreePublication {
 public:
  BusTreePublication(std::shared_ptr<bus::Connection> connection, pid_t pid)
      : connection_(std::move(connection)), pid_(pid), name_(protocol::nameFor(pid)) {}

  ~BusTreePublication() override {
    exported_.reset();
    if (connection_->isOpen()) spawn(sharedPool(), connection_->releaseName(name_));
  }

  pid_t pid() const override { return pid_; }
  const std::string& busName() const override { return name_; }

  void exportTree(std::shared_ptr<AXElementTree> tree, ExecutorRef executor) {
    exported_ = connection_->exportObject(protocol::objectPath, {makeInterface(std::move(tree), pid_)},
                                          std::move(executor));
  }

 private:
  std::shared_ptr<bus::Connection> connection_;
  pid_t pid_;
  std::string name_;
  Subscription exported_;
};

}  // namespace

Task<std::unique_ptr<AXTreePublication>> publishAXTree(std::shared_ptr<bus::Connection> connection,
                                                       std::shared_ptr<AXElementTree> tree,
                                                       ExecutorRef executor) {
  if (!executor) executor = makeStrand();
  auto publication = std::make_unique<BusTreePublication>(connection, ::getpid());
  // The object is there before the name, so that the first caller finds it.
  publication->exportTree(std::move(tree), std::move(executor));
  Task<bus::NameRequestResult> requesting = connection->requestName(publication->busName());
  const auto result = co_await std::move(requesting);
  if (result != bus::NameRequestResult::primaryOwner && result != bus::NameRequestResult::alreadyOwner) {
    throw bus::BusError(bus::errors::failed,
                        "Another connection already publishes the tree as " + publication->busName() + ".");
  }
  std::unique_ptr<AXTreePublication> handle = std::move(publication);
  co_return handle;
}

}  // namespace tarvix
