// The reading side: calls routed by process id to the local tree or, in one bus round trip, to the
// process that publishes the element's tree.
#include "Accessibility/AXBusBackend.h"

#include "Accessibility/AXBusProtocol.h"
#include "Bus/Bus.h"

#include <unistd.h>

#include <algorithm>

namespace tarvix {
namespace {

namespace protocol = ax_bus_protocol;

// What a failed call to a publisher means for the element.
AXError errorFor(const bus::BusError& error) {
  const std::string& name = error.name();
  // Nobody publishes under the name, the publisher left before it answered, or it took its tree down.
  if (name == bus::errors::serviceUnknown || name == bus::errors::nameHasNoOwner ||
      name == bus::errors::noReply || name == bus::errors::unknownObject) {
    return AXError::invalidUIElement;
  }
  if (name == bus::errors::accessDenied) return AXError::apiDisabled;
  if (name == bus::errors::disconnected) return AXError::cannotComplete;
  return AXError::failure;
}

// One call to the publisher of `pid`, waited for on this thread within `timeout`.
AXResult<bus::Arguments> callPublisher(bus::Connection& connection, pid_t pid, const char* member,
                                       bus::Arguments arguments, AXBackend::Timeout timeout) {
  if (timeout <= AXBackend::Timeout::zero()) return AXError::cannotComplete;
  try {
    bus::PendingCall pending = connection.startCall(
        {protocol::nameFor(pid), protocol::objectPath, protocol::interfaceName, member, std::move(arguments)},
        bus::Timeout::after(timeout));
    return pending.wait();
  } catch (const TimeoutError&) {
    return AXError::cannotComplete;
  } catch (const bus::BusError& error) {
    return errorFor(error);
  } catch (const std::exception&) {
    return AXError::failure;
  }
}

// The result code that starts every answer; `failure` for one that is not there or not defined.
AXError codeIn(const bus::Arguments& results, std::size_t expectedCount) {
  if (results.size() != expectedCount || !results[0].is<std::int32_t>()) return AXError::failure;
  return protocol::decodeError(results[0].get<std::int32_t>()).value_or(AXError::failure);
}

bus::Arguments target(const AXElementID& element, std::string_view name) {
  return {bus::Value(element.node), bus::Value(std::string(name))};
}

bool isElementOf(const AXBackend* backend, const AXAttributeValue& value) {
  if (const auto* element = std::get_if<AXUIElement>(&value)) return element->backend().get() == backend;
  if (const auto* elements = std::get_if<std::vector<AXUIElement>>(&value)) {
    return std::all_of(elements->begin(), elements->end(),
                       [backend](const AXUIElement& element) { return element.backend().get() == backend; });
  }
  return true;
}

// The same value with every element remade by `remake`.
template <class Remake>
AXAttributeValue remakingElements(const AXAttributeValue& value, Remake remake) {
  if (const auto* element = std::get_if<AXUIElement>(&value)) return remake(*element);
  if (const auto* elements = std::get_if<std::vector<AXUIElement>>(&value)) {
    std::vector<AXUIElement> remade;
    remade.reserve(elements->size());
    for (const auto& element : *elements) remade.push_back(remake(element));
    return remade;
  }
  return value;
}

}  // namespace

std::shared_ptr<AXBusBackend> AXBusBackend::make(std::shared_ptr<bus::Connection> connection,
                                                 std::shared_ptr<AXElementTree> localTree) {
  if (!localTree) localTree = AXElementTree::make();
  return std::shared_ptr<AXBusBackend>(new AXBusBackend(std::move(connection), std::move(localTree)));
}

AXBusBackend::AXBusBackend(std::shared_ptr<bus::Connection> connection,
                           std::shared_ptr<AXElementTree> localTree)
    : connection_(std::move(connection)), localTree_(std::move(localTree)), ownPid_(::getpid()) {}

bool AXBusBackend::isLocal(pid_t pid) const {
  // The system-wide element (pid 0) and impossible pids are answered locally too: no process
  // publishes them.
  return pid <= 0 || pid == ownPid_ || localTree_->hasApplication(pid);
}

AXResult<AXAttributeValue> AXBusBackend::fromLocal(AXResult<AXAttributeValue> answer) {
  if (!answer) return answer;
  auto self = shared_from_this();
  return remakingElements(*answer,
                          [&self](const AXUIElement& element) { return AXUIElement(self, element.id()); });
}

std::optional<AXAttributeValue> AXBusBackend::toLocal(const AXAttributeValue& value) const {
  if (!isElementOf(this, value)) return std::nullopt;
  return remakingElements(
      value, [this](const AXUIElement& element) { return AXUIElement(localTree_, element.id()); });
}

AXResult<AXAttributeValue> AXBusBackend::valueIn(const AXResult<bus::Arguments>& results) {
  if (!results) return results.error();
  const AXError code = codeIn(*results, 2);
  if (code != AXError::success) return code;
  auto self = shared_from_this();
  auto value = protocol::decode((*results)[1], [&self](const AXElementID& id) -> std::optional<AXUIElement> {
    if (id.pid <= 0) return std::nullopt;
    return AXUIElement(self, id);
  });
  if (!value) return AXError::failure;
  return std::move(*value);
}

// MARK: Attributes and actions

AXResult<AXAttributeValue> AXBusBackend::copyAttributeValue(const AXElementID& element,
                                                            std::string_view attribute, Timeout timeout) {
  if (isLocal(element.pid)) return fromLocal(localTree_->copyAttributeValue(element, attribute, timeout));
  auto results = callPublisher(*connection_, element.pid, protocol::copyAttributeValue,
                               target(element, attribute), timeout);
  return valueIn(results);
}

AXResult<AXAttributeValue> AXBusBackend::copyParameterizedAttributeValue(const AXElementID& element,
                                                                         std::string_view attribute,
                                                                         const AXAttributeValue& parameter,
                                                                         Timeout timeout) {
  if (isLocal(element.pid)) {
    auto local = toLocal(parameter);
    if (!local) return AXError::illegalArgument;
    return fromLocal(localTree_->copyParameterizedAttributeValue(element, attribute, *local, timeout));
  }
  if (!isElementOf(this, parameter)) return AXError::illegalArgument;
  bus::Arguments arguments = target(element, attribute);
  arguments.push_back(protocol::encode(parameter));
  auto results = callPublisher(*connection_, element.pid, protocol::copyParameterizedAttributeValue,
                               std::move(arguments), timeout);
  return valueIn(results);
}

AXResult<bool> AXBusBackend::isAttributeSettable(const AXElementID& element, std::string_view attribute,
                                                 Timeout timeout) {
  if (isLocal(element.pid)) return localTree_->isAttributeSettable(element, attribute, timeout);
  auto results = callPublisher(*connection_, element.pid, protocol::isAttributeSettable,
                               target(element, attribute), timeout);
  if (!results) return results.error();
  const AXError code = codeIn(*results, 2);
  if (code != AXError::success) return code;
  if (!(*results)[1].is<bool>()) return AXError::failure;
  return (*results)[1].get<bool>();
}

AXError AXBusBackend::setAttributeValue(const AXElementID& element, std::string_view attribute,
                                        const AXAttributeValue& value, Timeout timeout) {
  if (isLocal(element.pid)) {
    auto local = toLocal(value);
    if (!local) return AXError::illegalArgument;
    return localTree_->setAttributeValue(element, attribute, *local, timeout);
  }
  if (!isElementOf(this, value)) return AXError::illegalArgument;
  bus::Arguments arguments = target(element, attribute);
  arguments.push_back(protocol::encode(value));
  auto results =
      callPublisher(*connection_, element.pid, protocol::setAttributeValue, std::move(arguments), timeout);
  if (!results) return results.error();
  return codeIn(*results, 1);
}

AXError AXBusBackend::performAction(const AXElementID& element, std::string_view action, Timeout timeout) {
  if (isLocal(element.pid)) return localTree_->performAction(element, action, timeout);
  auto results =
      callPublisher(*connection_, element.pid, protocol::performAction, target(element, action), timeout);
  if (!results) return results.error();
  return codeIn(*results, 1);
}

// MARK: Observers

AXResult<AXObserverID> AXBusBackend::createObserver(pid_t pid, std::weak_ptr<AXObserverSink> sink) {
  if (!isLocal(pid)) return AXError::notImplemented;
  auto created = localTree_->createObserver(pid, std::move(sink));
  if (!created) return created.error();
  std::lock_guard lock(observersMutex_);
  const AXObserverID id = nextObserver_++;
  observers_.emplace(id, ObserverRoute{pid, *created});
  return id;
}

std::optional<AXBusBackend::ObserverRoute> AXBusBackend::route(AXObserverID observer) const {
  std::lock_guard lock(observersMutex_);
  auto found = observers_.find(observer);
  if (found == observers_.end()) return std::nullopt;
  return found->second;
}

AXError AXBusBackend::addNotification(AXObserverID observer, const AXElementID& element,
                                      std::string_view notification) {
  auto found = route(observer);
  if (!found) return AXError::invalidUIElementObserver;
  return localTree_->addNotification(found->localObserver, element, notification);
}

AXError AXBusBackend::removeNotification(AXObserverID observer, const AXElementID& element,
                                         std::string_view notification) {
  auto found = route(observer);
  if (!found) return AXError::invalidUIElementObserver;
  return localTree_->removeNotification(found->localObserver, element, notification);
}

void AXBusBackend::scheduleObserver(AXObserverID observer, bool scheduled) {
  if (auto found = route(observer)) localTree_->scheduleObserver(found->localObserver, scheduled);
}

void AXBusBackend::destroyObserver(AXObserverID observer) {
  std::optional<ObserverRoute> found;
  {
    std::lock_guard lock(observersMutex_);
    auto entry = observers_.find(observer);
    if (entry == observers_.end()) return;
    found = entry->second;
    observers_.erase(entry);
  }
  localTree_->destroyObserver(found->localObserver);
}

}  // namespace tarvix
