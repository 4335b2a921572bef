// The reading side: calls routed by process id to the local tree or, in one bus round trip, to the
// process that publishes the element's tree.
#include "Accessibility/AXBusBackend.h"

#include "Accessibility/AXBusProtocol.h"
#include "Bus/Bus.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>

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
  // Text that is not UTF-8 cannot cross the bus, whichever side it came from.
  if (name == bus::errors::invalidArgs) return AXError::illegalArgument;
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

// Elements in a publisher's answers become elements of `backend`; those of no process are refused.
protocol::ElementMaker elementsOf(std::shared_ptr<AXBackend> backend) {
  return [backend = std::move(backend)](const AXElementID& id) -> std::optional<AXUIElement> {
    if (id.pid <= 0) return std::nullopt;
    return AXUIElement(backend, id);
  };
}

}  // namespace

std::shared_ptr<AXBusBackend> AXBusBackend::make(std::shared_ptr<bus::Connection> connection,
                                                 std::shared_ptr<AXElementTree> localTree) {
  if (!localTree) localTree = AXElementTree::make();
  return std::shared_ptr<AXBusBackend>(new AXBusBackend(std::move(connection), std::move(localTree)));
}

AXBusBackend::AXBusBackend(std::shared_ptr<bus::Connection> connection,
                           std::shared_ptr<AXElementTree> localTree)
    : connection_(std::move(connection)),
      localTree_(std::move(localTree)),
      ownPid_(::getpid()),
      signals_(makeStrand()) {}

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
  auto value = protocol::decode((*results)[1], elementsOf(shared_from_this()));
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

AXResult<std::vector<AXAttributeValue>> AXBusBackend::copyMultipleAttributeValues(
    const AXElementID& element, const std::vector<std::string>& attributes,
    AXCopyMultipleAttributeOptions options, Timeout timeout) {
  if (isLocal(element.pid)) {
    auto answer = localTree_->copyMultipleAttributeValues(element, attributes, options, timeout);
    if (!answer) return answer.error();
    std::vector<AXAttributeValue> values;
    values.reserve(answer->size());
    for (auto& value : std::move(answer).value()) values.push_back(fromLocal(std::move(value)).value());
    return values;
  }
  auto results =
      callPublisher(*connection_, element.pid, protocol::copyMultipleAttributeValues,
                    {bus::Value(element.node),
                     bus::ValueTraits<std::vector<std::string>>::toValue(attributes), bus::Value(options)},
                    timeout);
  if (!results) return results.error();
  const AXError code = codeIn(*results, 2);
  if (code != AXError::success) return code;
  auto values = protocol::decodeList((*results)[1], elementsOf(shared_from_this()));
  if (!values || values->size() != attributes.size()) return AXError::failure;
  return std::move(*values);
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

struct AXBusBackend::RemoteObserver {
  pid_t pid = 0;
  /// The publisher's unique name: signals of anyone else are not its.
  std::string publisher;
  std::weak_ptr<AXObserverSink> sink;
  std::weak_ptr<AXBackend> backend;
  std::atomic<bool> scheduled{false};
  Subscription match;

  /// What the signal match runs: the observer's `receive` while it lives.
  static std::function<void(const bus::Signal&)> handlerFor(const std::shared_ptr<RemoteObserver>& observer) {
    return [weak = std::weak_ptr<const RemoteObserver>(observer)](const bus::Signal& signal) {
      if (auto strong = weak.lock()) strong->receive(signal);
    };
  }

  void receive(const bus::Signal& signal) const {
    if (signal.sender != publisher || !scheduled.load()) return;
    const auto& arguments = signal.arguments;
    if (arguments.size() != 4 || !arguments[1].is<std::uint64_t>() || !arguments[2].is<std::string>()) return;
    auto owner = backend.lock();
    auto receiver = sink.lock();
    if (!owner || !receiver) return;
    auto info = protocol::decodeInfo(arguments[3], elementsOf(owner));
    if (!info) return;  // a malformed notification is dropped, not half delivered
    receiver->deliver({pid, arguments[1].get<std::uint64_t>()}, arguments[2].get<std::string>(),
                      std::move(*info));
  }
};

namespace {

// Hands the installed match over, or, when the subscription failed, an error, so that the waiting
// caller never waits for a promise nobody keeps.
class MatchHandover {
 public:
  explicit MatchHandover(std::shared_ptr<std::promise<Subscription>> promise)
      : promise_(std::move(promise)) {}
  ~MatchHandover() {
    if (promise_) promise_->set_exception(std::make_exception_ptr(std::runtime_error("No match.")));
  }
  MatchHandover(const MatchHandover&) = delete;
  MatchHandover& operator=(const MatchHandover&) = delete;
  void handOver(Subscription match) { std::exchange(promise_, nullptr)->set_value(std::move(match)); }

 private:
  std::shared_ptr<std::promise<Subscription>> promise_;
};

Task<void> installMatch(Task<Subscription> subscribing, std::shared_ptr<std::promise<Subscription>> promise) {
  MatchHandover handover(std::move(promise));
  Subscription match = co_await std::move(subscribing);
  handover.handOver(std::move(match));
}

}  // namespace

AXBackend::Timeout AXBusBackend::observerTimeout() const {
  float seconds = systemWideMessagingTimeout();
  if (seconds <= 0) seconds = kAXDefaultMessagingTimeout;
  return std::chrono::duration_cast<Timeout>(std::chrono::duration<double>(seconds));
}

AXResult<std::shared_ptr<AXBusBackend::RemoteObserver>> AXBusBackend::createRemoteObserver(
    pid_t pid, AXObserverID id, std::weak_ptr<AXObserverSink> sink) {
  const auto timeout = observerTimeout();
  std::string publisher;
  try {
    bus::PendingCall asking =
        connection_->startCall({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetNameOwner", bus::pack(protocol::nameFor(pid))},
                               bus::Timeout::after(timeout));
    publisher = std::get<0>(bus::unpack<std::string>(asking.wait()));
  } catch (const TimeoutError&) {
    return AXError::cannotComplete;
  } catch (const bus::BusError& error) {
    return errorFor(error);
  }

  auto observer = std::make_shared<RemoteObserver>();
  observer->pid = pid;
  observer->publisher = publisher;
  observer->sink = std::move(sink);
  observer->backend = weak_from_this();
  bus::SignalMatch match{.sender = publisher,
                         .path = protocol::objectPath,
                         .interface = protocol::interfaceName,
                         .member = protocol::notificationSignal,
                         .arg0 = protocol::observerKey(connection_->uniqueName(), id)};
  auto promise = std::make_shared<std::promise<Subscription>>();
  auto installed = promise->get_future();
  try {
    Task<Subscription> subscribing =
        connection_->subscribeSignal(std::move(match), signals_, RemoteObserver::handlerFor(observer));
    spawn(sharedPool(), installMatch(std::move(subscribing), std::move(promise)));
    if (installed.wait_for(timeout) != std::future_status::ready) return AXError::cannotComplete;
    observer->match = installed.get();
  } catch (const std::exception&) {
    return AXError::cannotComplete;
  }
  return observer;
}

AXResult<AXObserverID> AXBusBackend::createObserver(pid_t pid, std::weak_ptr<AXObserverSink> sink) {
  AXObserverID id = 0;
  {
    std::lock_guard lock(observersMutex_);
    id = nextObserver_++;
  }
  ObserverRoute route{pid, 0, nullptr};
  if (isLocal(pid)) {
    auto created = localTree_->createObserver(pid, std::move(sink));
    if (!created) return created.error();
    route.localObserver = *created;
  } else {
    auto created = createRemoteObserver(pid, id, std::move(sink));
    if (!created) return created.error();
    route.remote = *created;
  }
  std::lock_guard lock(observersMutex_);
  observers_.emplace(id, std::move(route));
  return id;
}

std::optional<AXBusBackend::ObserverRoute> AXBusBackend::route(AXObserverID observer) const {
  std::lock_guard lock(observersMutex_);
  auto found = observers_.find(observer);
  if (found == observers_.end()) return std::nullopt;
  return found->second;
}

AXError AXBusBackend::callObserverMethod(const ObserverRoute& route, const char* member,
                                         const AXElementID& element, std::string_view notification,
                                         AXObserverID observer) {
  if (element.pid != route.pid) return AXError::illegalArgument;
  auto results = callPublisher(
      *connection_, route.pid, member,
      {bus::Value(std::uint64_t{observer}), bus::Value(element.node), bus::Value(std::string(notification))},
      observerTimeout());
  if (!results) return results.error();
  return codeIn(*results, 1);
}

AXError AXBusBackend::addNotification(AXObserverID observer, const AXElementID& element,
                                      std::string_view notification) {
  auto found = route(observer);
  if (!found) return AXError::invalidUIElementObserver;
  if (found->remote)
    return callObserverMethod(*found, protocol::addNotification, element, notification, observer);
  return localTree_->addNotification(found->localObserver, element, notification);
}

AXError AXBusBackend::removeNotification(AXObserverID observer, const AXElementID& element,
                                         std::string_view notification) {
  auto found = route(observer);
  if (!found) return AXError::invalidUIElementObserver;
  if (found->remote)
    return callObserverMethod(*found, protocol::removeNotification, element, notification, observer);
  return localTree_->removeNotification(found->localObserver, element, notification);
}

void AXBusBackend::scheduleObserver(AXObserverID observer, bool scheduled) {
  auto found = route(observer);
  if (!found) return;
  if (found->remote) {
    found->remote->scheduled.store(scheduled);
  } else {
    localTree_->scheduleObserver(found->localObserver, scheduled);
  }
}

void AXBusBackend::destroyObserver(AXObserverID observer) {
  std::optional<ObserverRoute> found;
  {
    std::lock_guard lock(observersMutex_);
    auto entry = observers_.find(observer);
    if (entry == observers_.end()) return;
    found = std::move(entry->second);
    observers_.erase(entry);
  }
  if (!found->remote) {
    localTree_->destroyObserver(found->localObserver);
    return;
  }
  found->remote->match.reset();
  // Nobody waits for the answer: a publisher that is gone has ended the observer already.
  try {
    connection_->startCall({protocol::nameFor(found->pid),
                            protocol::objectPath,
                            protocol::interfaceName,
                            protocol::removeObserver,
                            {bus::Value(std::uint64_t{observer})}},
                           bus::Timeout::after(observerTimeout()));
  } catch (const std::exception&) {
  }
}

}  // namespace tarvix
