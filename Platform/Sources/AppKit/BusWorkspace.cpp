// The workspace on the bus: the announcement a process makes of itself, and the workspace that lists
// the announced applications and follows their activation and termination (see NSWorkspace.h).
#include "AppKit/NSWorkspace.h"

#include "Bus/Bus.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

namespace tarvix {
namespace {

using namespace std::chrono_literals;
namespace protocol = workspace_protocol;

// A program that does not describe itself or answer a request within this long is passed over.
constexpr auto describeTimeout = 5s;
constexpr auto requestTimeout = 2s;

// Both halves use these names: an announcement emits the two signals and watches the first, and
// the workspace subscribes to both.
constexpr char didActivateSignal[] = "DidActivate";
constexpr char didDeactivateSignal[] = "DidDeactivate";

// The nine values go out by position, in the order of `describeResults` and of the unpacking in
// `decode`; a change to one must be made in all three. The launch date travels as whole
// microseconds since the epoch, so 1.5 seconds after it becomes 1500000, and a missing date stays
// an empty optional.
bus::Arguments encode(const ApplicationDescription& description) {
  std::optional<std::int64_t> launch;
  if (description.launchDate) {
    launch = std::chrono::duration_cast<std::chrono::microseconds>(description.launchDate->time_since_epoch())
                 .count();
  }
  return bus::pack(description.processIdentifier, description.bundleIdentifier, description.bundleURL,
                   description.executableURL, description.localizedName, launch,
                   description.executableArchitecture, description.active, description.hidden);
}

ApplicationDescription decode(const bus::Arguments& arguments) {
  using Text = std::optional<std::string>;
  auto [pid, bundleIdentifier, bundleURL, executableURL, name, launch, architecture, active, hidden] =
      bus::unpack<std::int32_t, Text, Text, Text, Text, std::optional<std::int64_t>, std::int32_t, bool,
                  bool>(arguments);
  // The launch date's place is held by nullopt because the wire carries a count, not a time; the
  // next line converts it when there is one.
  ApplicationDescription description{pid,          bundleIdentifier, bundleURL, executableURL, name,
                                     std::nullopt, architecture,     active,    hidden};
  if (launch) description.launchDate = Clock::WallTime(std::chrono::microseconds(*launch));
  return description;
}

// The process id in "com.orvan.tarvix.RunningApplication.p<pid>".
std::optional<std::int32_t> processIdentifierIn(const std::string& name) {
  std::string prefix = std::string(protocol::namePrefix) + ".p";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::int32_t pid = 0;
  const char* begin = name.data() + prefix.size();
  const char* end = name.data() + name.size();
  auto [stop, error] = std::from_chars(begin, end, pid);
  if (error != std::errc() || stop != end || pid <= 0) return std::nullopt;
  return pid;
}

// MARK: The announcement

class BusAnnouncement final : public ApplicationAnnouncement,
                              public std::enable_shared_from_this<BusAnnouncement> {
 public:
  // Only stores its arguments. The callbacks need `weak_from_this`, which works once a shared_ptr
  // owns the object, so exporting and subscribing are left to `start`.
  BusAnnouncement(std::shared_ptr<bus::Connection> connection, ApplicationDescription description,
                  AnnouncementHandlers handlers)
      : connection_(std::move(connection)),
        name_(protocol::nameFor(description.processIdentifier)),
        handlers_(std::move(handlers)),
        description_(std::move(description)) {
    if (!handlers_.executor) handlers_.executor = sharedPool();
  }

  // Stops answering calls and hearing other activations before the name is given up. A destructor
  // cannot await, so the release runs as a task of its own on the shared pool, and it is skipped
  // on a closed connection.
  ~BusAnnouncement() override {
    exported_.reset();
    otherActivations_.reset();
    if (connection_->isOpen()) spawn(sharedPool(), connection_->releaseName(name_));
  }

  // The order matters: the object is exported and the subscription in place before the name is
  // requested, because a workspace that sees the name appear calls Describe at once. Must be
  // called on an object held by a shared_ptr, and throws BusError when the name belongs to another
  // connection.
  Task<void> start() {
    exported_ = connection_->exportObject(protocol::objectPath, {makeInterface()}, strand_);
    Task<Subscription> subscribing = connection_->subscribeSignal(
        {.path = protocol::objectPath, .interface = protocol::interfaceName, .member = didActivateSignal},
        strand_, makeResignHandler());
    otherActivations_ = co_await std::move(subscribing);
    Task<bus::NameRequestResult> requesting = connection_->requestName(name_);
    auto result = co_await std::move(requesting);
    if (result != bus::NameRequestResult::primaryOwner) {
      throw bus::BusError(bus::errors::failed,
                          "Another connection already announces itself as " + name_ + ".");
    }
    // A workspace lists a newcomer as inactive whatever its description says, so an application
    // that starts out active has to send the signal once its name is owned.
    if (snapshot().active) becomeActive();
  }

  std::int32_t processIdentifier() const override { return snapshot().processIdentifier; }

  void activate() override { becomeActive(); }

 private:
  ApplicationDescription snapshot() const {
    std::lock_guard lock(mutex_);
    return description_;
  }

  // Reached from `activate` and from the bus's Activate call. The flag is set before the signal
  // goes out, so a Describe prompted by the signal already reports the application as active, and
  // the mutex is released before the connection is used.
  void becomeActive() {
    {
      std::lock_guard lock(mutex_);
      description_.active = true;
    }
    // Said every time, so that no application that missed the last one stays active beside us.
    connection_->emitSignal(protocol::objectPath, protocol::interfaceName, didActivateSignal, {});
  }

  void resignFor(const bus::Signal& signal) {
    // Our own DidActivate must not count as another application's, or becoming active would end at
    // once in resigning.
    if (signal.sender == connection_->uniqueName()) return;
    {
      std::lock_guard lock(mutex_);
      // Only an application that was active answers with DidDeactivate; the others stay silent, so
      // one activation does not set off a signal from every process.
      if (!description_.active) return;
      description_.active = false;
    }
    connection_->emitSignal(protocol::objectPath, protocol::interfaceName, didDeactivateSignal, {});
  }

  // Posts the handler to the executor the program chose instead of calling it on the bus strand.
  // An unset handler is simply skipped.
  void run(const std::function<void()>& handler) {
    if (handler) handlers_.executor->post(handler);
  }

  std::function<void(const bus::Signal&)> makeResignHandler() {
    // The callback holds a weak reference: the subscription is stored in this object, and a strong
    // one would form a cycle that keeps the announcement alive after its owner drops it.
    return [weak = weak_from_this()](const bus::Signal& signal) {
      if (auto self = weak.lock()) self->resignFor(signal);
    };
  }

  // The three method handlers hold the announcement weakly, as it owns the exported object that
  // holds them. Once it is gone they return without sending a reply.
  bus::Interface makeInterface() {
    std::weak_ptr<BusAnnouncement> weak = weak_from_this();
    auto describe = [weak](bus::IncomingCall, bus::MethodReply reply) {
      if (auto self = weak.lock()) reply.send(encode(self->snapshot()));
    };
    auto activate = [weak](bus::IncomingCall, bus::MethodReply reply) {
      auto self = weak.lock();
      if (!self) return;
      // The state changes before the reply, so a caller that reads true finds the application
      // already active; the program's own handler runs afterwards and cannot delay the answer.
      self->becomeActive();
      reply.send(bus::pack(true));
      self->run(self->handlers_.activate);
    };
    auto terminate = [weak](bus::IncomingCall call, bus::MethodReply reply) {
      auto self = weak.lock();
      if (!self) return;
      // Compares the caller's user id with this process's effective one, and returns before the
      // handler is reached when they differ.
      if (call.uid != ::geteuid()) {
        reply.fail(bus::errors::accessDenied,
                   "Only a process of the same user may ask this application to quit.");
        return;
      }
      // The answer says whether there is a handler at all, not whether the program did quit. It is
      // sent before the handler is posted, so the caller does not wait for the shutdown.
      reply.send(bus::pack(static_cast<bool>(self->handlers_.terminate)));
      self->run(self->handlers_.terminate);
    };
    return bus::Interface{protocol::interfaceName,
                          {{"Describe",
                            "",
                            protocol::describeResults,
                            describe,
                            {},
                            {"processIdentifier", "bundleIdentifier", "bundleURL", "executableURL",
                             "localizedName", "launchDate", "executableArchitecture", "active", "hidden"}},
                           {"Activate", "", "b", activate, {}, {"accepted"}},
                           {"Terminate", "", "b", terminate, {}, {"accepted"}}},
                          {{didActivateSignal, ""}, {didDeactivateSignal, ""}}};
  }

  std::shared_ptr<bus::Connection> connection_;
  std::string name_;
  AnnouncementHandlers handlers_;
  // Runs the exported methods and the signal callback one at a time. It does not cover `activate`
  // and `processIdentifier`, which run on the caller's thread; hence the mutex.
  ExecutorRef strand_ = makeStrand();
  // Guards `description_`, which is copied out whole by `snapshot`.
  mutable std::mutex mutex_;
  ApplicationDescription description_;
  Subscription exported_;
  Subscription otherActivations_;
};

// Holds what it needs itself: the task may start after the workspace that made it is gone.
Task<std::shared_ptr<ApplicationAnnouncement>> announce(std::shared_ptr<bus::Connection> connection,
                                                        ApplicationDescription description,
                                                        AnnouncementHandlers handlers) {
  // Ownership by a shared_ptr has to exist before `start` runs. If `start` throws, the
  // announcement is destroyed here and the caller gets the exception.
  auto announcement =
      std::make_shared<BusAnnouncement>(std::move(connection), std::move(description), std::move(handlers));
  Task<void> starting = announcement->start();
  co_await std::move(starting);
  co_return announcement;
}

}  // namespace

// MARK: The workspace

BusWorkspace::BusWorkspace(PrivateTag, std::shared_ptr<bus::Connection> connection)
    : connection_(std::move(connection)) {}

// Members are destroyed in reverse order of declaration, so the desktop watcher goes first and its
// thread is joined while the other members still exist.
BusWorkspace::~BusWorkspace() = default;

// The sending end of the channel must be stored before `start`, because the forwarders made there
// copy it. Applying events begins only after `start` has finished, so the first listing and later
// changes never edit the list at the same time.
Task<std::shared_ptr<BusWorkspace>> BusWorkspace::open(std::shared_ptr<bus::Connection> connection) {
  auto workspace = std::make_shared<BusWorkspace>(PrivateTag{}, std::move(connection));
  auto channel = makeChannel<Event>();
  workspace->events_ = channel.first;
  Task<void> starting = workspace->start();
  co_await std::move(starting);
  // What happened while the list was read waits in the channel and is applied after it, in order.
  workspace->tasks_.spawn(workspace->strand_, follow(workspace, std::move(channel.second)));
  workspace->followDesktops();
  co_return workspace;
}

// The watcher's thread only hands the change to the workspace's strand, which posts it.
void BusWorkspace::followDesktops() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return;
  std::weak_ptr<BusWorkspace> weak = std::static_pointer_cast<BusWorkspace>(shared_from_this());
  // The strand is captured by value, so the watcher's thread never takes a strong reference to the
  // workspace. Were it to hold the last one, the destructor would run on that thread and make it
  // join itself.
  desktops_ = DesktopWatcher::start(display, [weak, strand = strand_] {
    strand->post([weak] {
      if (auto workspace = weak.lock()) workspace->notificationCenter_.post(activeSpaceDidChangeNotification);
    });
  });
}

std::optional<std::uint32_t> BusWorkspace::activeSpace() const {
  return desktops_ ? desktops_->currentDesktop() : std::nullopt;
}

// The callback owns a copy of the channel's sender and refers to nothing in the workspace. This
// one and the two signal callbacks feed the same channel, which keeps name changes and activations
// in one sequence.
std::function<void(const bus::NameOwnerChange&)> BusWorkspace::ownerChangeForwarder() const {
  return [events = events_](const bus::NameOwnerChange& change) {
    events.send(Event{Event::Kind::ownerChanged, change.name, change.oldOwner, change.newOwner, {}});
  };
}

std::function<void(const bus::Signal&)> BusWorkspace::signalForwarder(Event::Kind kind) const {
  return [events = events_, kind](const bus::Signal& signal) {
    events.send(Event{kind, {}, {}, {}, signal.sender});
  };
}

// Subscribes first and lists afterwards. An application that starts between the two steps may then
// turn up twice, which `appear` sorts out; in the opposite order it could be missed altogether.
Task<void> BusWorkspace::start() {
  Task<Subscription> owners =
      connection_->watchNameOwners(protocol::namePrefix, strand_, ownerChangeForwarder());
  subscriptions_.push_back(co_await std::move(owners));
  Task<Subscription> activations = connection_->subscribeSignal(
      {.path = protocol::objectPath, .interface = protocol::interfaceName, .member = didActivateSignal},
      strand_, signalForwarder(Event::Kind::activated));
  subscriptions_.push_back(co_await std::move(activations));
  Task<Subscription> deactivations = connection_->subscribeSignal(
      {.path = protocol::objectPath, .interface = protocol::interfaceName, .member = didDeactivateSignal},
      strand_, signalForwarder(Event::Kind::deactivated));
  subscriptions_.push_back(co_await std::move(deactivations));

  Task<std::vector<std::string>> listing = connection_->listNames();
  auto names = co_await std::move(listing);
  for (auto& name : names) {
    if (!processIdentifierIn(name)) continue;
    Task<std::optional<std::string>> lookup = connection_->nameOwner(name);
    auto owner = co_await std::move(lookup);
    // The application ended between the listing and this lookup, so there is nobody to describe.
    if (!owner) continue;
    Task<void> appearing = appear(name, *owner, true);
    co_await std::move(appearing);
  }

  // Nothing below suspends, so the mutex is not held across a co_await. Applications are ordered
  // by launch date, those without one last, and by process id on a tie: dates 10, none and 5 come
  // out as 5, 10, none.
  std::lock_guard lock(mutex_);
  std::stable_sort(applications_.begin(), applications_.end(), [](const Entry& a, const Entry& b) {
    auto launchA = a.application->launchDate().value_or(Clock::WallTime::max());
    auto launchB = b.application->launchDate().value_or(Clock::WallTime::max());
    if (launchA != launchB) return launchA < launchB;
    return a.application->processIdentifier() < b.application->processIdentifier();
  });
  // If several describe themselves as active, the first in sorted order stays frontmost and the
  // rest are marked inactive, without notifications.
  for (auto& entry : applications_) {
    if (!entry.application->isActive()) continue;
    if (frontmost_) {
      setApplicationActive(*entry.application, false);  // only one is frontmost; the others will tell
    } else {
      frontmost_ = entry.application;
    }
  }
}

// Static and holding only a weak reference, so that this endless loop does not keep the workspace
// alive. The strong reference is taken per event and lasts until that event is applied; awaiting
// each one before the next keeps their order.
Task<void> BusWorkspace::follow(std::weak_ptr<BusWorkspace> weak, ChannelReceiver<Event> events) {
  for (;;) {
    auto event = co_await events.next();  // the workspace's end cancels the wait
    if (!event) co_return;
    auto self = weak.lock();
    if (!self) co_return;
    Task<void> applying = self->apply(std::move(*event));
    co_await std::move(applying);
  }
}

Task<void> BusWorkspace::apply(Event event) {
  switch (event.kind) {
    case Event::Kind::ownerChanged:
      // A name that passes straight from one connection to another carries both owners: the old
      // application is ended first, then the new one is described and listed.
      if (!event.oldOwner.empty()) vanish(event.name);
      if (!event.newOwner.empty()) {
        Task<void> appearing = appear(std::move(event.name), std::move(event.newOwner), false);
        co_await std::move(appearing);
      }
      break;
    case Event::Kind::activated:
      activated(event.sender);
      break;
    case Event::Kind::deactivated:
      deactivated(event.sender);
      break;
  }
}

// Asks the owner to describe itself and adds it to the list. Each failure, from a foreign name to
// a timeout, leaves the list as it was. The mutex is taken twice, before and after the call, and
// never while waiting for the reply.
Task<void> BusWorkspace::appear(std::string name, std::string owner, bool listing) {
  auto pid = processIdentifierIn(name);
  if (!pid) co_return;
  {
    std::lock_guard lock(mutex_);
    // A start seen by both the listing and the channel ends here the second time. Going on would
    // replace the listed object with a new, inactive one while `frontmost_` still pointed at the
    // old.
    for (const auto& entry : applications_) {
      if (entry.owner == owner && entry.application->processIdentifier() == *pid) co_return;
    }
  }
  std::optional<ApplicationDescription> description;
  Task<bus::Arguments> describing =
      connection_->call({owner, protocol::objectPath, protocol::interfaceName, "Describe", {}},
                        bus::Timeout::after(describeTimeout));
  try {
    bus::Arguments reply = co_await std::move(describing);
    description = decode(reply);
  } catch (const bus::BusError&) {
    // gone already, or not one of ours after all
  } catch (const OperationTimeoutError&) {
  }
  // The process id in the reply must match the one in the name, since later lookups by name rely
  // on it.
  if (!description || description->processIdentifier != *pid) co_return;
  // A newcomer that is active says so next with its DidActivate, which makes it frontmost then.
  if (!listing) description->active = false;

  auto application = std::make_shared<RunningApplication>(std::move(*description),
                                                          std::weak_ptr<NSWorkspace>(weak_from_this()));
  std::lock_guard lock(mutex_);
  // Keeps at most one entry per process id, replacing one left under an earlier owner.
  std::erase_if(applications_,
                [&](const Entry& entry) { return entry.application->processIdentifier() == *pid; });
  applications_.push_back(Entry{std::move(owner), std::move(application)});
}

void BusWorkspace::vanish(const std::string& name) {
  auto pid = processIdentifierIn(name);
  if (!pid) return;
  std::shared_ptr<RunningApplication> gone;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(applications_.begin(), applications_.end(), [&](const Entry& entry) {
      return entry.application->processIdentifier() == *pid;
    });
    if (found == applications_.end()) return;
    // This reference keeps the object alive after its entry is erased, for the notification below.
    gone = found->application;
    applications_.erase(found);
    markApplicationTerminated(*gone);
    if (frontmost_ == gone) frontmost_.reset();
  }
  // Posted after the mutex is released, so an observer may call `runningApplications` or
  // `frontmostApplication` without locking it twice. The two functions below do the same.
  postApplicationNotification(didTerminateApplicationNotification, gone);
}

// With A in front and B activating, A is marked inactive and B active under one lock, then A's
// deactivation is posted before B's activation. A's own DidDeactivate arrives later, finds A
// inactive in `deactivated` and posts nothing, so observers hear of it once. A sender that is not
// listed is ignored.
void BusWorkspace::activated(const std::string& sender) {
  std::shared_ptr<RunningApplication> application;
  std::shared_ptr<RunningApplication> previous;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(applications_.begin(), applications_.end(),
                              [&](const Entry& entry) { return entry.owner == sender; });
    if (found == applications_.end()) return;
    application = found->application;
    if (frontmost_ == application && application->isActive()) return;
    previous = std::exchange(frontmost_, application);
    if (previous) setApplicationActive(*previous, false);
    setApplicationActive(*application, true);
  }
  if (previous && previous != application)
    postApplicationNotification(didDeactivateApplicationNotification, previous);
  postApplicationNotification(didActivateApplicationNotification, application);
}

void BusWorkspace::deactivated(const std::string& sender) {
  std::shared_ptr<RunningApplication> application;
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(applications_.begin(), applications_.end(),
                              [&](const Entry& entry) { return entry.owner == sender; });
    if (found == applications_.end() || !found->application->isActive()) return;
    application = found->application;
    setApplicationActive(*application, false);
    // Nothing is frontmost from here until some application activates.
    if (frontmost_ == application) frontmost_.reset();
  }
  postApplicationNotification(didDeactivateApplicationNotification, application);
}

// Returns a copy of the list, which later starts and ends do not alter; the application objects in
// it are shared and do change.
std::vector<std::shared_ptr<RunningApplication>> BusWorkspace::runningApplications() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<RunningApplication>> result;
  for (const auto& entry : applications_) result.push_back(entry.application);
  return result;
}

std::shared_ptr<RunningApplication> BusWorkspace::frontmostApplication() const {
  std::lock_guard lock(mutex_);
  return frontmost_;
}

// Blocks the calling thread until the reply or the timeout of two seconds. The call is addressed
// by the announced name, so no entry in the list is needed.
bool BusWorkspace::ask(std::int32_t processIdentifier, const char* member) {
  try {
    auto pending = connection_->startCall(
        {protocol::nameFor(processIdentifier), protocol::objectPath, protocol::interfaceName, member, {}},
        bus::Timeout::after(requestTimeout));
    auto [accepted] = bus::unpack<bool>(pending.wait());
    return accepted;
  } catch (const std::exception&) {
    return false;  // not running, not ours, refused, or too slow: the request was not accepted
  }
}

bool BusWorkspace::activateApplication(std::int32_t processIdentifier) {
  return ask(processIdentifier, "Activate");
}

bool BusWorkspace::terminateApplication(std::int32_t processIdentifier) {
  return ask(processIdentifier, "Terminate");
}

bool BusWorkspace::open(const std::string& url) {
  std::shared_ptr<URLOpener> opener;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the opener alive if `setOpener` replaces it meanwhile, and lets the launch
    // run without the mutex.
    opener = opener_;
  }
  return openWith(*opener, url);
}

void BusWorkspace::setOpener(std::shared_ptr<URLOpener> opener) {
  std::lock_guard lock(mutex_);
  // Null restores the system's opener, so `opener_` is never null and `open` can dereference it
  // unchecked.
  opener_ = opener ? std::move(opener) : makeSystemURLOpener();
}

Task<std::shared_ptr<ApplicationAnnouncement>> BusWorkspace::announceCurrentProcess(
    ApplicationDescription description, AnnouncementHandlers handlers) {
  // Overwrites whatever id the caller filled in, as the bus name is built from it and listeners
  // compare the two.
  description.processIdentifier = static_cast<std::int32_t>(::getpid());
  return announce(connection_, std::move(description), std::move(handlers));
}

}  // namespace tarvix
