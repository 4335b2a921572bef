// The reading side's publishers and observers: a publisher found through the bus (its owner, that
// owner's process and user, its link's address), followed until it goes, and the observers whose
// notifications its one signal match hands out.
#include "Accessibility/AXBusReading.h"

#include <charconv>
#include <future>

namespace tarvix {
namespace {

namespace protocol = ax_bus_protocol;
namespace direct = ax_direct_protocol;
using namespace ax_bus_reading;

// How long a read waits at most for the notifications sent before its answer.
constexpr AXBackend::Timeout kNotificationGrace = std::chrono::milliseconds(250);

}  // namespace

void AXBusBackend::Publisher::receive(const bus::Signal& signal) {
  const auto& arguments = signal.arguments;
  if (signal.sender != owner || arguments.empty() || !arguments[0].is<std::string>()) return;
  const auto& key = arguments[0].get<std::string>();
  if (!key.starts_with(keyPrefix)) return;  // another reader's
  AXObserverID id = 0;
  const char* first = key.data() + keyPrefix.size();
  const char* last = key.data() + key.size();
  const auto parsed = std::from_chars(first, last, id);
  std::shared_ptr<RemoteObserver> observer;
  {
    std::lock_guard lock(mutex);
    if (parsed.ec == std::errc() && parsed.ptr == last) {
      if (auto found = observers.find(id); found != observers.end()) observer = found->second.lock();
    }
  }
  if (observer) deliverTo(*observer, arguments);
  {
    std::lock_guard lock(mutex);
    ++received;
  }
  delivered.notify_all();
}

void AXBusBackend::Publisher::deliverTo(const RemoteObserver& observer,
                                        const bus::Arguments& arguments) const {
  if (!observer.scheduled.load()) return;
  if (arguments.size() != 4 || !arguments[1].is<std::uint64_t>() || !arguments[2].is<std::string>()) return;
  auto owner = backend.lock();
  auto receiver = observer.sink.lock();
  if (!owner || !receiver) return;
  auto info = protocol::decodeInfo(arguments[3], elementsOf(owner));
  if (!info) return;  // a malformed notification is dropped, not half delivered
  receiver->deliver({pid, arguments[1].get<std::uint64_t>()}, arguments[2].get<std::string>(),
                    std::move(*info));
}

void AXBusBackend::Publisher::waitForNotifications(std::uint64_t sent, AXBackend::Timeout timeout) {
  std::unique_lock lock(mutex);
  if (received >= sent) return;
  // A count that never comes (a signal the bus dropped) must not slow every later read.
  if (!delivered.wait_for(lock, std::min(timeout, kNotificationGrace), [&] { return received >= sent; }))
    received = sent;
}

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

// Keeps the owner watch in its publisher once the bus has it.
template <class Publisher>
Task<void> keepWatch(Task<Subscription> watching, std::weak_ptr<Publisher> publisher) {
  Subscription watch = co_await std::move(watching);
  if (auto strong = publisher.lock()) {
    std::lock_guard lock(strong->mutex);
    strong->ownerWatch = std::move(watch);
  }
}

// The daemon answers its own methods at once, or the connection ends; only the call to the publisher
// itself is bounded by the messaging timeout, so that a caller waits on one timeout, the publisher's.
const bus::Timeout kDaemonAnswers = bus::Timeout::infinite();

bus::MethodCall daemonCall(const char* member, std::string argument) {
  return {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", member,
          bus::pack(std::move(argument))};
}

}  // namespace

AXBackend::Timeout AXBusBackend::observerTimeout() const {
  float seconds = systemWideMessagingTimeout();
  if (seconds <= 0) seconds = kAXDefaultMessagingTimeout;
  return std::chrono::duration_cast<Timeout>(std::chrono::duration<double>(seconds));
}

AXResult<std::shared_ptr<AXBusBackend::Publisher>> AXBusBackend::publisherOf(pid_t pid,
                                                                             Clock::TimePoint end) {
  {
    std::lock_guard lock(publishersMutex_);
    if (auto found = publishers_.find(pid); found != publishers_.end() && !found->second->gone.load())
      return found->second;
  }
  // Looked up without the lock: a caller whose publisher hangs must not hold up the others.
  auto found = findPublisher(pid, end);
  if (!found) return found;
  std::lock_guard lock(publishersMutex_);
  auto& kept = publishers_[pid];
  if (kept && !kept->gone.load() && kept->owner == (*found)->owner) return kept;
  kept = *found;
  return kept;
}

AXResult<std::shared_ptr<AXBusBackend::Publisher>> AXBusBackend::publisherWithin(pid_t pid,
                                                                                 Timeout& timeout) {
  const auto end = endAfter(timeout);
  auto publisher = publisherOf(pid, end);
  timeout = left(end);
  return publisher;
}

AXResult<std::shared_ptr<AXBusBackend::Publisher>> AXBusBackend::findPublisher(pid_t pid,
                                                                               Clock::TimePoint end) {
  // Each step waits for what is left of the call's time, so that every wait ends at the same moment.
  std::optional<bus::Timeout> bound;
  const auto remaining = [&bound, end] {
    const auto time = left(end);
    if (time <= Timeout::zero()) return false;
    bound = bus::Timeout::after(time);
    return true;
  };
  if (!remaining()) return AXError::cannotComplete;
  auto publisher = std::make_shared<Publisher>();
  publisher->pid = pid;
  publisher->keyPrefix = connection_->uniqueName() + "/";
  publisher->backend = weak_from_this();
  try {
    bus::PendingCall owning =
        connection_->startCall(daemonCall("GetNameOwner", protocol::nameFor(pid)), kDaemonAnswers);
    publisher->owner = std::get<0>(bus::unpack<std::string>(owning.wait()));
  } catch (...) {
    return errorOfCall(std::current_exception());
  }

  // The match for the owner's notifications, then the owner's process and user as the daemon took
  // them from its socket, and the link's address.
  bus::SignalMatch match{.sender = publisher->owner,
                         .path = protocol::objectPath,
                         .interface = protocol::interfaceName,
                         .member = protocol::notificationSignal};
  auto promise = std::make_shared<std::promise<Subscription>>();
  auto installed = promise->get_future();
  try {
    Task<Subscription> subscribing =
        connection_->subscribeSignal(std::move(match), signals_, Publisher::handlerFor(publisher));
    spawn(sharedPool(), installMatch(std::move(subscribing), std::move(promise)));
  } catch (const std::exception&) {
    return AXError::cannotComplete;
  }
  std::optional<std::string> address;
  AXDirectLink::Credentials credentials;
  try {
    if (!remaining()) return AXError::cannotComplete;
    bus::PendingCall processOf =
        connection_->startCall(daemonCall("GetConnectionUnixProcessID", publisher->owner), kDaemonAnswers);
    credentials.pid = static_cast<pid_t>(std::get<0>(bus::unpack<std::uint32_t>(processOf.wait())));
    if (!remaining()) return AXError::cannotComplete;
    bus::PendingCall userOf =
        connection_->startCall(daemonCall("GetConnectionUnixUser", publisher->owner), kDaemonAnswers);
    credentials.uid = static_cast<uid_t>(std::get<0>(bus::unpack<std::uint32_t>(userOf.wait())));
    if (!remaining()) return AXError::cannotComplete;
    bus::PendingCall linkOf = connection_->startCall(
        {publisher->owner, protocol::objectPath, protocol::interfaceName, direct::linkMethod, {}}, *bound);
    try {
      address = std::get<0>(bus::unpack<std::string>(linkOf.wait()));
    } catch (const bus::BusError& error) {
      // A publisher without a link is read over the bus.
      if (error.name() != bus::errors::unknownMethod) throw;
    }
  } catch (...) {
    return errorOfCall(std::current_exception());
  }
  if (address) {
    if (!AXDirectLink::isValidAddress(*address)) return AXError::failure;
    publisher->link = std::make_unique<AXDirectLink>(*address, credentials, connection_->uniqueName());
  }
  // The bus tells when the owner goes; the next call then finds out who publishes now.
  try {
    Task<Subscription> watching = connection_->watchNameOwner(
        protocol::nameFor(pid), signals_,
        [weak = std::weak_ptr<Publisher>(publisher)](const bus::NameOwnerChange& change) {
          auto strong = weak.lock();
          if (strong && change.newOwner != strong->owner) strong->gone.store(true);
        });
    spawn(sharedPool(), keepWatch(std::move(watching), std::weak_ptr<Publisher>(publisher)));
  } catch (const std::exception&) {
    return AXError::cannotComplete;
  }
  try {
    // The match is the daemon's own business, so it waits in real time.
    if (installed.wait_for(std::max(left(end), Timeout(std::chrono::seconds(1)))) !=
        std::future_status::ready)
      return AXError::cannotComplete;
    publisher->match = installed.get();
  } catch (const std::exception&) {
    return AXError::cannotComplete;
  }
  return publisher;
}

AXResult<std::shared_ptr<AXBusBackend::RemoteObserver>> AXBusBackend::createRemoteObserver(
    pid_t pid, AXObserverID id, std::weak_ptr<AXObserverSink> sink) {
  const auto end = endAfter(observerTimeout());
  // The bus is asked each time whether the publisher known is still the owner: an observer of a
  // process that left must fail now, not wait for the news.
  std::string owner;
  try {
    bus::PendingCall owning = connection_->startCall(daemonCall("GetNameOwner", protocol::nameFor(pid)),
                                                     bus::Timeout::after(observerTimeout()));
    owner = std::get<0>(bus::unpack<std::string>(owning.wait()));
  } catch (...) {
    return errorOfCall(std::current_exception());
  }
  {
    std::lock_guard lock(publishersMutex_);
    if (auto found = publishers_.find(pid); found != publishers_.end() && found->second->owner != owner)
      found->second->gone.store(true);
  }
  auto publisher = publisherOf(pid, end);
  if (!publisher) return publisher.error();
  auto observer = std::make_shared<RemoteObserver>();
  observer->pid = pid;
  observer->sink = std::move(sink);
  observer->publisher = *publisher;
  std::lock_guard lock((*publisher)->mutex);
  (*publisher)->observers.insert_or_assign(id, observer);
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
  {
    auto& publisher = *found->remote->publisher;
    std::lock_guard lock(publisher.mutex);
    publisher.observers.erase(observer);
  }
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
