// The reading side: calls routed by process id to the local tree or, in one bus round trip, to the
// process that publishes the element's tree.
#include "Accessibility/AXBusBackend.h"

#include "Accessibility/AXBusProtocol.h"
#include "Accessibility/AXDirectLink.h"
#include "Accessibility/AXDirectProtocol.h"
#include "Bus/Bus.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <future>

namespace tarvix {
namespace {

namespace protocol = ax_bus_protocol;
namespace direct = ax_direct_protocol;
using direct::Request;

// The attribute whose values are kept with their versions: the editor's text.
constexpr std::string_view kVersionedAttribute = "AXValue";
// How long a read waits at most for the notifications sent before its answer.
constexpr AXBackend::Timeout kNotificationGrace = std::chrono::milliseconds(250);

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

// MARK: Publishers and observers

struct AXBusBackend::RemoteObserver {
  pid_t pid = 0;
  std::weak_ptr<AXObserverSink> sink;
  std::atomic<bool> scheduled{false};
  /// Its publisher's match brings its signals.
  std::shared_ptr<Publisher> publisher;
};

struct AXBusBackend::Publisher {
  pid_t pid = 0;
  /// The publisher's unique name: signals of anyone else are not its.
  std::string owner;
  /// "<this reader's unique name>/": what the keys of this reader's observers start with.
  std::string keyPrefix;
  /// None: the publisher offers no link, and calls go over the bus.
  std::unique_ptr<AXDirectLink> link;
  std::weak_ptr<AXBackend> backend;
  /// Set once a call found the publisher gone; the next call looks it up again.
  std::atomic<bool> gone{false};
  Subscription match;
  /// Follows the bus name's owner (under `mutex`).
  Subscription ownerWatch;

  std::mutex mutex;
  std::condition_variable delivered;
  /// This reader's notifications received so far (all of them handed to their sinks).
  std::uint64_t received = 0;
  std::map<AXObserverID, std::weak_ptr<RemoteObserver>> observers;
  /// The last versioned value read of each node, with its version.
  std::map<std::uint64_t, std::pair<std::uint64_t, AXAttributeValue>> values;

  /// What the signal match runs: the publisher's `receive` while it lives.
  static std::function<void(const bus::Signal&)> handlerFor(const std::shared_ptr<Publisher>& publisher) {
    return [weak = std::weak_ptr<Publisher>(publisher)](const bus::Signal& signal) {
      if (auto strong = weak.lock()) strong->receive(signal);
    };
  }

  void receive(const bus::Signal& signal) {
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

  void deliverTo(const RemoteObserver& observer, const bus::Arguments& arguments) const {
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

  /// Waits until the notifications the publisher had sent when it answered have been handed out.
  void waitForNotifications(std::uint64_t sent, AXBackend::Timeout timeout) {
    std::unique_lock lock(mutex);
    if (received >= sent) return;
    // A count that never comes (a signal the bus dropped) must not slow every later read.
    if (!delivered.wait_for(lock, std::min(timeout, kNotificationGrace), [&] { return received >= sent; }))
      received = sent;
  }

  /// One request on the link: `kind` for `element`, then what `more` writes; the answer is what
  /// `read(code, in)` makes of the reply once its head is taken (its notifications handed out).
  template <class More, class Read>
  auto ask(Request kind, const AXElementID& element, AXBackend::Timeout timeout, More more, Read read)
      -> decltype(read(AXError::success, std::declval<direct::FrameReader&>())) {
    direct::FrameWriter out;
    out.u8(static_cast<std::uint8_t>(kind));
    out.u64(element.node);
    more(out);
    auto reply = link->call(std::move(out).finish(), timeout);
    if (!reply) {
      // The link ended: the bus is asked again at the next call whether (and who) publishes.
      if (reply.error() == AXError::invalidUIElement) gone.store(true);
      return reply.error();
    }
    direct::FrameReader in(*reply);
    const AXError code = takeHead(in, timeout);
    return read(code, in);
  }

  /// Reads the result code and the count of notifications that start every reply, and waits for them.
  AXError takeHead(direct::FrameReader& in, AXBackend::Timeout timeout) {
    const auto code = protocol::decodeError(in.i32());
    const auto sent = in.u64();
    if (!in.ok()) return AXError::failure;
    waitForNotifications(sent, timeout);
    return code.value_or(AXError::failure);
  }
};

// MARK: Attributes and actions

namespace {

// The answer of a call that answers only its code.
AXError codeOnly(AXError code, const direct::FrameReader& in) {
  return code == AXError::success && !in.complete() ? AXError::failure : code;
}

// A call's time runs out at one moment, however many steps (finding the publisher, the call) it takes.
Clock::TimePoint endAfter(AXBackend::Timeout timeout) { return Clock::current()->now() + timeout; }
AXBackend::Timeout left(Clock::TimePoint end) {
  return std::chrono::duration_cast<AXBackend::Timeout>(end - Clock::current()->now());
}

}  // namespace

AXResult<AXAttributeValue> AXBusBackend::copyAttributeValue(const AXElementID& element,
                                                            std::string_view attribute, Timeout timeout) {
  if (isLocal(element.pid)) return fromLocal(localTree_->copyAttributeValue(element, attribute, timeout));
  const auto end = endAfter(timeout);
  auto publisher = publisherOf(element.pid, end);
  if (!publisher) return publisher.error();
  timeout = left(end);
  if (!(*publisher)->link) {
    auto results = callPublisher(*connection_, element.pid, protocol::copyAttributeValue,
                                 target(element, attribute), timeout);
    return valueIn(results);
  }
  if (!direct::isSendableText(attribute)) return AXError::illegalArgument;
  auto& link = **publisher;
  const bool versioned = attribute == kVersionedAttribute;
  std::uint64_t known = 0;
  if (versioned) {
    std::lock_guard lock(link.mutex);
    if (auto found = link.values.find(element.node); found != link.values.end()) known = found->second.first;
  }
  const auto makeElement = elementsOf(shared_from_this());
  return link.ask(
      Request::copy, element, timeout,
      [&](direct::FrameWriter& out) {
        out.text(attribute);
        out.u64(known);
      },
      [&](AXError code, direct::FrameReader& in) -> AXResult<AXAttributeValue> {
        const auto version = in.u64();
        const auto unchanged = in.u8();
        auto value = in.value(makeElement);
        std::lock_guard lock(link.mutex);
        if (code != AXError::success || !in.complete() || unchanged > 1) {
          if (versioned) link.values.erase(element.node);
          return code != AXError::success ? code : AXError::failure;
        }
        if (unchanged == 1) {
          auto found = link.values.find(element.node);
          if (value || known == 0 || version != known || found == link.values.end() ||
              found->second.first != known)
            return AXError::failure;
          return found->second.second;
        }
        if (!value) return AXError::failure;
        if (versioned && version != 0) link.values.insert_or_assign(element.node, std::pair(version, *value));
        return std::move(*value);
      });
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
  const auto end = endAfter(timeout);
  auto publisher = publisherOf(element.pid, end);
  if (!publisher) return publisher.error();
  timeout = left(end);
  if (!(*publisher)->link) {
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
  if (!std::all_of(attributes.begin(), attributes.end(),
                   [](const std::string& attribute) { return direct::isSendableText(attribute); }))
    return AXError::illegalArgument;
  const auto makeElement = elementsOf(shared_from_this());
  return (*publisher)->ask(
      Request::copyMultiple, element, timeout,
      [&](direct::FrameWriter& out) {
        out.u32(static_cast<std::uint32_t>(attributes.size()));
        for (const auto& attribute : attributes) out.text(attribute);
        out.u32(options);
      },
      [&](AXError code, direct::FrameReader& in) -> AXResult<std::vector<AXAttributeValue>> {
        const auto count = in.u32();
        if (code != AXError::success) return code;
        if (!in.ok() || count != attributes.size()) return AXError::failure;
        std::vector<AXAttributeValue> values;
        values.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
          auto value = in.value(makeElement);
          if (!value) return AXError::failure;
          values.push_back(std::move(*value));
        }
        if (!in.complete()) return AXError::failure;
        return values;
      });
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
  const auto end = endAfter(timeout);
  auto publisher = publisherOf(element.pid, end);
  if (!publisher) return publisher.error();
  timeout = left(end);
  if (!(*publisher)->link) {
    bus::Arguments arguments = target(element, attribute);
    arguments.push_back(protocol::encode(parameter));
    auto results = callPublisher(*connection_, element.pid, protocol::copyParameterizedAttributeValue,
                                 std::move(arguments), timeout);
    return valueIn(results);
  }
  if (!direct::isSendableText(attribute) || !direct::isSendable(parameter)) return AXError::illegalArgument;
  const auto makeElement = elementsOf(shared_from_this());
  return (*publisher)->ask(
      Request::copyParameterized, element, timeout,
      [&](direct::FrameWriter& out) {
        out.text(attribute);
        out.value(parameter);
      },
      [&](AXError code, direct::FrameReader& in) -> AXResult<AXAttributeValue> {
        auto value = in.value(makeElement);
        if (code != AXError::success) return code;
        if (!value || !in.complete()) return AXError::failure;
        return std::move(*value);
      });
}

AXResult<bool> AXBusBackend::isAttributeSettable(const AXElementID& element, std::string_view attribute,
                                                 Timeout timeout) {
  if (isLocal(element.pid)) return localTree_->isAttributeSettable(element, attribute, timeout);
  const auto end = endAfter(timeout);
  auto publisher = publisherOf(element.pid, end);
  if (!publisher) return publisher.error();
  timeout = left(end);
  if (!(*publisher)->link) {
    auto results = callPublisher(*connection_, element.pid, protocol::isAttributeSettable,
                                 target(element, attribute), timeout);
    if (!results) return results.error();
    const AXError code = codeIn(*results, 2);
    if (code != AXError::success) return code;
    if (!(*results)[1].is<bool>()) return AXError::failure;
    return (*results)[1].get<bool>();
  }
  if (!direct::isSendableText(attribute)) return AXError::illegalArgument;
  return (*publisher)->ask(
      Request::isSettable, element, timeout, [&](direct::FrameWriter& out) { out.text(attribute); },
      [](AXError code, direct::FrameReader& in) -> AXResult<bool> {
        const auto settable = in.u8();
        if (code != AXError::success) return code;
        if (!in.complete() || settable > 1) return AXError::failure;
        return settable == 1;
      });
}

AXError AXBusBackend::setAttributeValue(const AXElementID& element, std::string_view attribute,
                                        const AXAttributeValue& value, Timeout timeout) {
  if (isLocal(element.pid)) {
    auto local = toLocal(value);
    if (!local) return AXError::illegalArgument;
    return localTree_->setAttributeValue(element, attribute, *local, timeout);
  }
  if (!isElementOf(this, value)) return AXError::illegalArgument;
  const auto end = endAfter(timeout);
  auto publisher = publisherOf(element.pid, end);
  if (!publisher) return publisher.error();
  timeout = left(end);
  if (!(*publisher)->link) {
    bus::Arguments arguments = target(element, attribute);
    arguments.push_back(protocol::encode(value));
    auto results =
        callPublisher(*connection_, element.pid, protocol::setAttributeValue, std::move(arguments), timeout);
    if (!results) return results.error();
    return codeIn(*results, 1);
  }
  if (!direct::isSendableText(attribute) || !direct::isSendable(value)) return AXError::illegalArgument;
  return (*publisher)->ask(
      Request::set, element, timeout,
      [&](direct::FrameWriter& out) {
        out.text(attribute);
        out.value(value);
      },
      codeOnly);
}

AXError AXBusBackend::performAction(const AXElementID& element, std::string_view action, Timeout timeout) {
  if (isLocal(element.pid)) return localTree_->performAction(element, action, timeout);
  const auto end = endAfter(timeout);
  auto publisher = publisherOf(element.pid, end);
  if (!publisher) return publisher.error();
  timeout = left(end);
  if (!(*publisher)->link) {
    auto results =
        callPublisher(*connection_, element.pid, protocol::performAction, target(element, action), timeout);
    if (!results) return results.error();
    return codeIn(*results, 1);
  }
  if (!direct::isSendableText(action)) return AXError::illegalArgument;
  return (*publisher)->ask(
      Request::perform, element, timeout, [&](direct::FrameWriter& out) { out.text(action); }, codeOnly);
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

AXResult<std::shared_ptr<AXBusBackend::Publisher>> AXBusBackend::publisherOf(pid_t pid, Clock::TimePoint end) {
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

AXResult<std::shared_ptr<AXBusBackend::Publisher>> AXBusBackend::findPublisher(pid_t pid, Clock::TimePoint end) {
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
    bus::PendingCall owning = connection_->startCall(daemonCall("GetNameOwner", protocol::nameFor(pid)), kDaemonAnswers);
    publisher->owner = std::get<0>(bus::unpack<std::string>(owning.wait()));
  } catch (const TimeoutError&) {
    return AXError::cannotComplete;
  } catch (const bus::BusError& error) {
    return errorFor(error);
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
  } catch (const TimeoutError&) {
    return AXError::cannotComplete;
  } catch (const bus::BusError& error) {
    return errorFor(error);
  } catch (const std::exception&) {
    return AXError::failure;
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
    if (installed.wait_for(std::max(left(end), Timeout(std::chrono::seconds(1)))) != std::future_status::ready)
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
    bus::PendingCall owning =
        connection_->startCall(daemonCall("GetNameOwner", protocol::nameFor(pid)), bus::Timeout::after(observerTimeout()));
    owner = std::get<0>(bus::unpack<std::string>(owning.wait()));
  } catch (const TimeoutError&) {
    return AXError::cannotComplete;
  } catch (const bus::BusError& error) {
    return errorFor(error);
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
