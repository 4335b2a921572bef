/*
 * Carries event taps between processes over the bus, for both sides. An owner calls createTap,
 * which exports an object whose handler runs the callback, then claims the bus name that announces
 * it. A routing application calls startRouting once; the names it lists and the owner changes it
 * watches both lead to appear, which checks and describes each tap and records an endpoint in
 * taps_. route hands a copy of that list to the shared routing code, and the endpoints turn events
 * into bus calls. mutex_ guards taps_ and is not held across a co_await.
 */
#include "EventTap/BusEventTaps.h"

#include "Bus/Bus.h"
#include "EventTap/TapRouting.h"

#include <unistd.h>

#include <algorithm>

namespace tarvix {

using event_tap_detail::TapEndpoint;

namespace {

using namespace std::chrono_literals;

constexpr char kNamePrefix[] = "com.orvan.tarvix.EventTap";
constexpr char kPathPrefix[] = "/com/orvan/tarvix/EventTap/";
constexpr char kInterface[] = "com.orvan.tarvix.EventTap";
constexpr char kDescribe[] = "Describe";
constexpr char kHandleEvent[] = "HandleEvent";
// Applies to each of the two calls in appear separately, so one silent tap can hold startRouting
// for about 4 seconds.
constexpr auto kLookupTimeout = 2s;

std::string ownPrefix() {
  return std::string(kNamePrefix) + ".p" + std::to_string(::getpid()) + ".t";
}

// "/com/orvan/tarvix/EventTap/t<serial>" for "com.orvan.tarvix.EventTap.p<pid>.t<serial>"; empty for a
// name that is not a tap's.
std::string pathFor(const std::string& name) {
  // For "com.orvan.tarvix.EventTap.p42.t7" the last ".t" precedes "7", giving
  // "/com/orvan/tarvix/EventTap/t7".
  const std::string prefix = std::string(kNamePrefix) + ".p";
  if (!name.starts_with(prefix)) return {};
  const auto serial = name.rfind(".t");
  // The prefix itself holds a ".t", in ".tarvix". For "com.orvan.tarvix.EventTap.p42" rfind finds
  // that one at index 9, below the prefix length of 27, and the name is refused. The last test
  // refuses an empty serial, which all_of below would accept.
  if (serial == std::string::npos || serial < prefix.size() || serial + 2 == name.size()) return {};
  const auto digits = name.substr(serial + 2);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  return kPathPrefix + std::string("t") + digits;
}

bus::Arguments packEvent(std::uint8_t answer, const CGEvent& event) {
  return bus::pack(answer, event.type, event.keyCode, event.flags);
}

CGEventTapAnswer unpackAnswer(const bus::Arguments& results, const CGEvent& sent) {
  auto [kind, type, keyCode, flags] =
      bus::unpack<std::uint8_t, std::uint32_t, std::int64_t, std::uint64_t>(results);
  // The event fields count only for kind 1. An unknown kind is treated like 0, so the event goes
  // on as it was.
  switch (kind) {
    case 1:
      return CGEventTapAnswer::replaced(CGEvent{type, keyCode, flags});
    case 2:
      return CGEventTapAnswer::discarded();
    default:
      (void)sent;
      return CGEventTapAnswer::unchanged();
  }
}

class BusEndpoint final : public TapEndpoint {
 public:
  BusEndpoint(std::shared_ptr<bus::Connection> connection, std::string owner, std::string path,
              CGEventMask mask, CGEventTapOptions options)
      : TapEndpoint(mask, options),
        connection_(std::move(connection)),
        owner_(std::move(owner)),
        path_(std::move(path)) {}

  Task<CGEventTapAnswer> ask(CGEvent event) override { return askTask(connection_, call(event), event); }

  void tell(CGEvent event) override {
    // Nobody waits for this call: the empty callback drops its outcome, be it a reply, an error or
    // a timeout.
    connection_->startCall(call(event), bus::Timeout::after(event_tap_detail::kAnswerLimit), sharedPool(),
                           [](bus::CallOutcome) {});
  }

 private:
  bus::MethodCall call(const CGEvent& event) const {
    return {owner_, path_, kInterface, kHandleEvent, bus::pack(event.type, event.keyCode, event.flags)};
  }

  // Static, with everything passed by value, so the coroutine frame owns what it uses and the
  // endpoint may be dropped from taps_ while the answer is pending. An exception from the call or
  // from unpacking reaches the awaiter.
  static Task<CGEventTapAnswer> askTask(std::shared_ptr<bus::Connection> connection, bus::MethodCall call,
                                        CGEvent event) {
    Task<bus::Arguments> calling =
        connection->call(std::move(call), bus::Timeout::after(event_tap_detail::kAnswerLimit));
    auto results = co_await std::move(calling);
    co_return unpackAnswer(results, event);
  }

  std::shared_ptr<bus::Connection> connection_;
  std::string owner_;
  std::string path_;
};

// The owner's side of one tap.
class BusPort final : public EventTapPort {
 public:
  BusPort(std::shared_ptr<bus::Connection> connection, std::string name)
      : connection_(std::move(connection)), name_(std::move(name)) {}
  ~BusPort() override { invalidate(); }

  void exportTap(const std::string& path, EventTapRequest request) {
    // The handler shares the flag instead of reading it through the port, so the flag can still be
    // read once the port is gone.
    auto valid = valid_;
    auto callback = std::make_shared<CGEventTapCallBack>(std::move(request.callback));
    const CGEventTapProxy proxy = this;
    auto handle = [valid, callback, proxy](bus::IncomingCall call, bus::MethodReply reply) {
      // Tested before the arguments are unpacked, so another user's call never reaches the
      // callback.
      if (call.uid != ::geteuid()) {
        reply.fail(bus::errors::accessDenied, "Only the user's own applications may route events here.");
        return;
      }
      auto [type, keyCode, flags] = bus::unpack<std::uint32_t, std::int64_t, std::uint64_t>(call.arguments);
      const CGEvent event{type, keyCode, flags};
      auto answer =
          *valid ? event_tap_detail::answerOf(*callback, proxy, event) : CGEventTapAnswer::unchanged();
      const auto kind = static_cast<std::uint8_t>(answer.kind);
      // The reply has four fields whatever the answer; unless the event was replaced, they repeat
      // the one received.
      reply.send(
          packEvent(kind, answer.kind == CGEventTapAnswer::Kind::replaced ? answer.replacement : event));
    };
    const auto mask = request.mask;
    const auto options = static_cast<std::uint32_t>(request.options);
    auto describe = [mask, options](bus::IncomingCall call, bus::MethodReply reply) {
      if (call.uid != ::geteuid()) {
        reply.fail(bus::errors::accessDenied, "Only the user's own applications may route events here.");
        return;
      }
      reply.send(bus::pack(mask, options));
    };
    exported_ = connection_->exportObject(
        path,
        {bus::Interface{kInterface,
                        {bus::Method{kDescribe, "", "tu", std::move(describe), {}, {"mask", "options"}, true},
                         bus::Method{kHandleEvent,
                                     "uxt",
                                     "yuxt",
                                     std::move(handle),
                                     {"type", "keyCode", "flags"},
                                     {"answer", "type", "keyCode", "flags"}}}}},
        std::move(request.executor));
  }

  void invalidate() override {
    // exchange returns the former value, so just the first call goes on, and the destructor does
    // nothing after an explicit invalidate.
    if (!valid_->exchange(false)) return;
    exported_.reset();
    // The release is not waited for; dropping the handle leaves the task running.
    if (connection_->isOpen()) spawn(sharedPool(), connection_->releaseName(name_));
  }
  bool isValid() const override { return *valid_; }

 private:
  std::shared_ptr<bus::Connection> connection_;
  std::string name_;
  std::shared_ptr<std::atomic<bool>> valid_ = std::make_shared<std::atomic<bool>>(true);
  Subscription exported_;
};

}  // namespace

std::shared_ptr<BusEventTaps> BusEventTaps::make(std::shared_ptr<bus::Connection> connection) {
  return std::shared_ptr<BusEventTaps>(new BusEventTaps(std::move(connection)));
}

BusEventTaps::BusEventTaps(std::shared_ptr<bus::Connection> connection)
    : connection_(std::move(connection)) {}

BusEventTaps::~BusEventTaps() {
  ownerWatch_.reset();
  tasks_.cancelAll();
}

std::shared_ptr<EventTapPort> BusEventTaps::createTap(EventTapRequest request) {
  if (!request.executor || !connection_->isOpen()) return nullptr;
  const auto serial = std::to_string(nextSerial_++);
  const auto name = ownPrefix() + serial;
  auto port = std::make_shared<BusPort>(connection_, name);
  try {
    // Exported before the name is requested: a router may call Describe as soon as it sees the
    // name, and must find the object there.
    port->exportTap(kPathPrefix + std::string("t") + serial, std::move(request));
    auto requesting = spawn(sharedPool(), connection_->requestName(name));
    // Blocks until the bus has replied, so createTap must not be called on an executor's thread.
    const auto result = requesting.wait();
    // Leaving without the name destroys the port, whose destructor withdraws the export.
    if (result != bus::NameRequestResult::primaryOwner) return nullptr;
  } catch (const std::exception&) {
    return nullptr;
  }
  return port;
}

Task<void> BusEventTaps::startRouting() {
  // The task is lazy, so the object must stay alive until it starts; from here the frame keeps it
  // alive.
  auto self = shared_from_this();
  // The object stores the watch, so a strong reference in its callback could keep the object alive
  // for good.
  std::weak_ptr<BusEventTaps> weak = self;
  // Watching starts before listing, so that a tap appearing between the two steps is not missed.
  Task<Subscription> watching = self->connection_->watchNameOwners(
      kNamePrefix, self->strand_, [weak](const bus::NameOwnerChange& change) {
        if (auto strong = weak.lock()) strong->ownerChanged(change);
      });
  auto watch = co_await std::move(watching);
  {
    std::lock_guard lock(self->mutex_);
    self->ownerWatch_ = std::move(watch);
  }
  Task<std::vector<std::string>> listing = self->connection_->listNames();
  const auto names = co_await std::move(listing);
  for (const auto& name : names) {
    if (pathFor(name).empty()) continue;
    Task<std::optional<std::string>> lookup = self->connection_->nameOwner(name);
    const auto owner = co_await std::move(lookup);
    // The name was given up after it was listed.
    if (!owner) continue;
    Task<void> appearing = appear(weak, name, *owner);
    co_await std::move(appearing);
  }
}

void BusEventTaps::ownerChanged(const bus::NameOwnerChange& change) {
  if (pathFor(change.name).empty()) return;
  // When a name passes from one owner to another, both fields are set: the endpoint addressed to
  // the old owner goes, then the new owner is asked afresh.
  if (!change.oldOwner.empty()) {
    std::lock_guard lock(mutex_);
    std::erase_if(taps_, [&](const auto& tap) { return tap.first == change.name; });
  }
  if (!change.newOwner.empty()) tasks_.spawn(strand_, appear(weak_from_this(), change.name, change.newOwner));
}

Task<void> BusEventTaps::appear(std::weak_ptr<BusEventTaps> weak, std::string name, std::string owner) {
  auto self = weak.lock();
  if (!self) co_return;
  {
    std::lock_guard lock(self->mutex_);
    for (const auto& tap : self->taps_) {
      if (tap.first == name) co_return;
    }
  }
  const auto path = pathFor(name);
  auto connection = self->connection_;
  // Only the connection is kept during the bus calls, so a slow tap does not prolong the object's
  // life; the weak reference is locked again before storing.
  self.reset();
  try {
    Task<bus::Arguments> asking =
        connection->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "GetConnectionUnixUser", bus::pack(owner)},
                         bus::Timeout::after(kLookupTimeout));
    const auto user = co_await std::move(asking);
    auto [uid] = bus::unpack<std::uint32_t>(user);
    if (uid != ::geteuid()) co_return;  // another user's tap never sees our events
    Task<bus::Arguments> describing =
        connection->call({owner, path, kInterface, kDescribe, {}}, bus::Timeout::after(kLookupTimeout));
    const auto description = co_await std::move(describing);
    auto [mask, options] = bus::unpack<std::uint64_t, std::uint32_t>(description);
    auto endpoint = std::make_shared<BusEndpoint>(
        connection, owner, path, mask,
        options == 1 ? CGEventTapOptions::listenOnly : CGEventTapOptions::defaultTap);
    self = weak.lock();
    if (!self) co_return;
    std::lock_guard lock(self->mutex_);
    self->taps_.emplace_back(name, std::move(endpoint));
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception&) {
    // A tap that left, or does not describe itself, is passed over.
  }
}

std::size_t BusEventTaps::knownTapCount() const {
  std::lock_guard lock(mutex_);
  return taps_.size();
}

Task<std::optional<CGEvent>> BusEventTaps::route(CGEvent event) {
  std::vector<std::shared_ptr<TapEndpoint>> taps;
  {
    std::lock_guard lock(mutex_);
    // Copied when route is called, not when its task starts. The shared pointers keep these
    // endpoints alive even if ownerChanged erases them meanwhile.
    for (const auto& tap : taps_) taps.push_back(tap.second);
  }
  return event_tap_detail::routeThroughTaps(std::move(taps), event);
}

}  // namespace tarvix
