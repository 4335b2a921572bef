// The bus thread: its event loop, the records of calls, objects and matches, and the sd-bus callbacks
// that turn messages into plain values for the executors.
#include "Bus/ConnectionCore.h"

#include "Bus/Marshal.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <optional>
#include <type_traits>
#include <variant>

namespace tarvix::bus::detail {
namespace {

// Matches past this many distinct callers start the identity cache over; unique names are never reused
// on a bus, so a cached identity never goes stale, it only takes room.
constexpr std::size_t identityCacheLimit = 1024;

std::uint64_t monotonicMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::string text(const char* value) {
  return value ? value : "";
}

std::exception_ptr disconnectedError() {
  return std::make_exception_ptr(BusError(errors::disconnected, "The bus connection is closed."));
}

// sd-bus wants the parameter names of a method as one block: the arguments' names, then the results',
// each followed by a NUL. Either all are named or none; a side without names gets "argN"/"resultN".
std::string parameterNames(const Method& method) {
  if (method.inNames.empty() && method.outNames.empty()) return {};
  std::string names;
  auto append = [&names](const std::vector<std::string>& given, std::size_t count, const char* stem) {
    for (std::size_t i = 0; i < count; ++i) {
      names += i < given.size() ? given[i] : stem + std::to_string(i);
      names.push_back('\0');
    }
  };
  std::size_t inCount = splitSignature(method.inSignature).size();
  std::size_t outCount = splitSignature(method.outSignature).size();
  append(method.inNames, inCount, "arg");
  append(method.outNames, outCount, "result");
  return names;
}

// Above this, what a message brings is posted even on a connection that delivers on its bus thread:
// copying it costs more than the wake-up that running it here would spare, and the bus thread would
// read nothing else meanwhile.
constexpr std::size_t largeMessageBytes = 64 * 1024;

// The bytes a value carries in byte arrays and texts, enough to tell a large message from a small one.
std::size_t carriedBytes(const Value& value) {
  return std::visit(
      [](const auto& held) -> std::size_t {
        using Held = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<Held, Bytes> || std::is_same_v<Held, std::string>) {
          return held.size();
        } else if constexpr (std::is_same_v<Held, Array>) {
          std::size_t total = 0;
          for (const auto& element : held.elements) total += carriedBytes(element);
          return total;
        } else if constexpr (std::is_same_v<Held, Struct>) {
          std::size_t total = 0;
          for (const auto& field : held.fields) total += carriedBytes(field);
          return total;
        } else if constexpr (std::is_same_v<Held, Variant>) {
          return held.value ? carriedBytes(*held.value) : 0;
        } else {
          return sizeof(Held);
        }
      },
      value.storage());
}

// What this message brings is posted even when the bus thread could run it.
void postEverythingHere() {
  if (auto* batch = DeliveryBatch::current()) batch->postEverything();
}

bool isLarge(const Arguments& arguments) {
  std::size_t total = 0;
  for (const auto& argument : arguments) {
    total += carriedBytes(argument);
    if (total > largeMessageBytes) return true;
  }
  return false;
}

std::string signalNames(const SignalDeclaration& declaration) {
  std::string names;
  for (const auto& name : declaration.names) {
    names += name;
    names.push_back('\0');
  }
  return names;
}

}  // namespace

// MARK: Records

struct ConnectionCore::OutgoingCall {
  ConnectionCore* core;
  std::uint64_t id;
  std::shared_ptr<CallState> state;
  sd_bus_slot* slot = nullptr;
  ~OutgoingCall() { sd_bus_slot_unref(slot); }
};

struct ConnectionCore::InterfaceRecord {
  ConnectionCore* core;
  ObjectRecord* object;
  std::string name;
  // sd-bus keeps pointers into the vtable and its strings: both stay put for the record's life.
  std::list<std::string> strings;
  std::vector<sd_bus_vtable> vtable;
  std::map<std::string, MethodEntry> methods;
  sd_bus_slot* slot = nullptr;
  ~InterfaceRecord() { sd_bus_slot_unref(slot); }

  const char* keep(std::string value) { return strings.emplace_back(std::move(value)).c_str(); }
};

struct ConnectionCore::ObjectRecord {
  std::string path;
  ExecutorRef executor;
  std::shared_ptr<std::atomic<bool>> alive;
  std::list<InterfaceRecord> interfaces;
};

struct ConnectionCore::MatchRecord {
  ConnectionCore* core;
  std::uint64_t id;
  ExecutorRef executor;
  std::shared_ptr<const std::function<void(const Signal&)>> handler;
  std::shared_ptr<std::atomic<bool>> alive;
  std::shared_ptr<Promise<void>> installed;
  sd_bus_slot* slot = nullptr;
  ~MatchRecord() { sd_bus_slot_unref(slot); }
};

// MARK: Shared states

// A call's timer is left to lapse rather than cancelled: it holds the call weakly and does nothing
// for a call that already ended, while RealClock::cancel can free the deadline its thread waits on.
bool CallState::complete(Arguments results) {
  auto shared = std::make_shared<Arguments>(std::move(results));
  if (!promise.setValue(shared)) return false;
  notify(std::move(shared), nullptr);
  return true;
}

bool CallState::fail(std::exception_ptr error) {
  if (!promise.setException(error)) return false;
  notify(nullptr, std::move(error));
  return true;
}

// Only the first outcome gets here, once: the completion is moved out without a lock.
void CallState::notify(std::shared_ptr<Arguments> results, std::exception_ptr error) {
  if (!completion) return;
  deliver(completionExecutor, [completion = std::move(completion), results = std::move(results), error] {
    // Nobody waits on the promise of a call with a completion, so its results are moved out.
    completion(CallOutcome{results ? std::move(*results) : Arguments{}, error});
  });
}

void CallState::abandon(std::exception_ptr error) {
  if (!fail(std::move(error))) return;
  if (auto strong = core.lock()) {
    strong->post([raw = strong.get(), id = id] { raw->forgetCall(id); });
  }
}

ReplyState::~ReplyState() {
  if (completed.exchange(true)) return;
  if (auto strong = core.lock()) {
    strong->post([raw = strong.get(), id = id] {
      raw->sendError(id, errors::failed, "The service dropped the call without replying.");
    });
  }
}

// MARK: Life cycle

ConnectionCore::ConnectionCore(PrivateTag, std::string address, ConnectionOptions options)
    : address_(std::move(address)), options_(options) {
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

std::shared_ptr<ConnectionCore> ConnectionCore::start(std::string address, ConnectionOptions options) {
  auto core = std::make_shared<ConnectionCore>(PrivateTag{}, std::move(address), options);
  if (core->wakeFd_ < 0) throw errorFromErrno(-errno, "Cannot create the bus thread's wake-up descriptor");
  core->thread_ = std::thread([raw = core.get()] { raw->run(); });
  return core;
}

ConnectionCore::~ConnectionCore() {
  shutdown();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool ConnectionCore::isBusThread() const {
  return thread_.get_id() == std::this_thread::get_id();
}

void ConnectionCore::shutdown() {
  stopping_.store(true);
  wakeBusThread();
  if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
  thread_.join();
}

bool ConnectionCore::post(std::function<void()> work) {
  {
    std::lock_guard lock(queueMutex_);
    if (stopped_) return false;
    queue_.push_back(std::move(work));
  }
  wakeBusThread();
  return true;
}

void ConnectionCore::sendNow(const std::function<void()>& send) {
  std::lock_guard lock(busMutex_);
  if (!processing_) runPosted();
  send();
  if (!bus_) return;
  // What sd-bus could not write at once waits for POLLOUT, which the bus thread's poll, set up before
  // this send, does not ask for.
  std::uint64_t deadline = UINT64_MAX;
  sd_bus_get_timeout(bus_, &deadline);
  if ((sd_bus_get_events(bus_) & POLLOUT) || deadline == 0) wakeBusThread();
}

void ConnectionCore::wakeBusThread() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
}

void ConnectionCore::run() {
  pthread_setname_np(pthread_self(), "bus");
  std::unique_lock lock(busMutex_);
  if (connect()) {
    int result = 0;
    while (!stopping_.load()) {
      // What the handlers below hand to executors, held until it is handed out (see Bus.h).
      std::optional<DeliveryBatch> deliveries;
      if (options_.deliversOnBusThread) deliveries.emplace();
      runPosted();
      processUntilIdle(result, deliveries ? &*deliveries : nullptr);
      if (result < 0 || sd_bus_is_open(bus_) <= 0) break;
      if (!open_.load() && sd_bus_is_ready(bus_) > 0) {
        open_.store(true);
        const char* unique = nullptr;
        sd_bus_get_unique_name(bus_, &unique);
        ready_.setValue(text(unique));
      }
      if (deliveries && deliveries->isHolding()) {
        // Handed out without the lock, so that the work may take locks of its own and send; then the
        // messages still queued are handled, without waiting.
        lock.unlock();
        deliveries->handOut();
        lock.lock();
        continue;
      }
      deliveries.reset();
      PollRequest request = pollRequest();
      // Only the wait goes without the lock: that is when other threads send.
      lock.unlock();
      waitForEvents(request);
      lock.lock();
    }
    if (!open_.load() && !stopping_.load()) {
      ready_.setException(std::make_exception_ptr(
          errorFromErrno(result < 0 ? result : -ECONNRESET, "Cannot register with the bus at " + address_)));
    }
  }
  teardown();
}

bool ConnectionCore::connect() {
  auto fail = [this](int r, const std::string& what) {
    ready_.setException(std::make_exception_ptr(errorFromErrno(r, what)));
    return false;
  };
  if (int r = sd_bus_new(&bus_); r < 0) return fail(r, "Cannot create a bus connection");
  if (int r = sd_bus_set_address(bus_, address_.c_str()); r < 0)
    return fail(r, "Not a bus address: " + address_);
  sd_bus_set_bus_client(bus_, 1);
  // Every call of ours carries its own timeout (through the Clock); the library's 25 s default must
  // never apply, not even to the calls sd-bus makes itself (Hello, credential queries, AddMatch).
  sd_bus_set_method_call_timeout(bus_, UINT64_MAX);
  if (int r = sd_bus_start(bus_); r < 0) return fail(r, "Cannot connect to the bus at " + address_);
  return true;
}

// Drains every message that is ready, and what their handling posted, before the thread waits again.
void ConnectionCore::processUntilIdle(int& result, const DeliveryBatch* deliveries) {
  for (;;) {
    processing_ = true;
    result = sd_bus_process(bus_, nullptr);
    processing_ = false;
    retiredCalls_.clear();
    retiredMatches_.clear();
    if (result <= 0) return;
    runPosted();
    // A held delivery goes out before anything that came after it.
    if (deliveries && deliveries->isHolding()) return;
  }
}

ConnectionCore::PollRequest ConnectionCore::pollRequest() {
  PollRequest request{sd_bus_get_fd(bus_), static_cast<short>(sd_bus_get_events(bus_)), -1};
  std::uint64_t deadline = UINT64_MAX;
  sd_bus_get_timeout(bus_, &deadline);
  if (deadline != UINT64_MAX) {
    std::uint64_t now = monotonicMicroseconds();
    std::uint64_t wait = deadline > now ? (deadline - now + 999) / 1000 : 0;
    request.timeout = wait > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(wait);
  }
  return request;
}

void ConnectionCore::waitForEvents(const PollRequest& request) {
  pollfd descriptors[2] = {{request.fd, request.events, 0}, {wakeFd_, POLLIN, 0}};
  if (::poll(descriptors, 2, request.timeout) > 0 && (descriptors[1].revents & POLLIN)) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto read = ::read(wakeFd_, &count, sizeof count);
  }
}

void ConnectionCore::runPosted() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(queueMutex_);
    work.swap(queue_);
  }
  for (auto& item : work) item();
}

void ConnectionCore::teardown() {
  // Work posted from now on is refused; work already queued still goes out (a signal emitted just
  // before close), then everything is written.
  {
    std::lock_guard lock(queueMutex_);
    stopped_ = true;
  }
  if (bus_ && open_.load()) {
    runPosted();
    sd_bus_flush(bus_);
  }
  open_.store(false);
  for (auto& [id, call] : calls_) call->state->fail(disconnectedError());
  calls_.clear();
  for (auto& [id, match] : matches_) match->installed->setException(disconnectedError());
  matches_.clear();
  objects_.clear();
  for (auto& [id, message] : incoming_) sd_bus_message_unref(message);
  incoming_.clear();
  retiredCalls_.clear();
  retiredMatches_.clear();
  if (bus_) bus_ = sd_bus_flush_close_unref(bus_);
  ready_.setException(disconnectedError());  // ignored when the connection was ready
  runPosted();  // what was queued for a connection that never opened fails against the closed bus

  std::map<std::uint64_t, CloseObserver> observers;
  {
    std::lock_guard lock(registryMutex_);
    closed_ = true;
    observers.swap(closeObservers_);
    exportedInterfaces_.clear();
  }
  for (auto& [id, observer] : observers) {
    observer.executor->post([handler = observer.handler, alive = observer.alive] {
      if (alive->load()) (*handler)();
    });
  }
}

// MARK: Registry (any thread)

bool ConnectionCore::reserveInterface(const std::string& path, const std::string& interface) {
  std::lock_guard lock(registryMutex_);
  return exportedInterfaces_.emplace(path, interface).second;
}

void ConnectionCore::releaseInterface(const std::string& path, const std::string& interface) {
  std::lock_guard lock(registryMutex_);
  exportedInterfaces_.erase({path, interface});
}

Subscription ConnectionCore::addCloseObserver(ExecutorRef executor, std::function<void()> handler) {
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto shared = std::make_shared<const std::function<void()>>(std::move(handler));
  std::uint64_t id = nextId();
  {
    std::lock_guard lock(registryMutex_);
    if (!closed_) {
      closeObservers_.emplace(id, CloseObserver{executor, shared, alive});
    } else {
      executor->post([shared] { (*shared)(); });
    }
  }
  return Subscription([weak = weak_from_this(), id, alive] {
    alive->store(false);
    if (auto core = weak.lock()) {
      std::lock_guard lock(core->registryMutex_);
      core->closeObservers_.erase(id);
    }
  });
}

// MARK: Calls

void ConnectionCore::sendCall(const std::shared_ptr<CallState>& state, const MethodCall& call) {
  if (state->future.isReady()) return;  // timed out or cancelled before it was sent
  if (!bus_ || !open_.load()) {
    state->fail(disconnectedError());
    return;
  }
  sd_bus_message* message = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &message, call.destination.c_str(), call.path.c_str(),
                                         call.interface.empty() ? nullptr : call.interface.c_str(),
                                         call.member.c_str());
  if (r >= 0) r = appendArguments(message, call.arguments);
  auto record = std::make_unique<OutgoingCall>(OutgoingCall{this, state->id, state});
  // The Clock keeps the caller's timeout; sd-bus itself waits without limit.
  if (r >= 0)
    r = sd_bus_call_async(bus_, &record->slot, message, &ConnectionCore::onReply, record.get(), UINT64_MAX);
  sd_bus_message_unref(message);
  if (r < 0) {
    state->fail(
        std::make_exception_ptr(errorFromErrno(r, "Cannot call " + call.member + " on " + call.destination)));
    return;
  }
  calls_.emplace(state->id, std::move(record));
}

void ConnectionCore::forgetCall(std::uint64_t id) {
  calls_.erase(id);
}

int ConnectionCore::onReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* record = static_cast<OutgoingCall*>(userdata);
  ConnectionCore* core = record->core;
  if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
    record->state->fail(std::make_exception_ptr(errorFromBusError(error)));
  } else {
    try {
      Arguments results = readArguments(message);
      if (isLarge(results)) postEverythingHere();
      record->state->complete(std::move(results));
    } catch (...) {
      record->state->fail(std::current_exception());
    }
  }
  if (auto found = core->calls_.find(record->id); found != core->calls_.end()) {
    core->retiredCalls_.push_back(std::move(found->second));
    core->calls_.erase(found);
  }
  return 1;
}

// MARK: Replies and signals

void ConnectionCore::sendReply(std::uint64_t id, const std::string& outSignature, const Arguments& results) {
  auto found = incoming_.find(id);
  if (found == incoming_.end()) return;
  sd_bus_message* call = found->second;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = appendArguments(reply, results);
  if (r >= 0) r = sd_bus_send(bus_, reply, nullptr);
  sd_bus_message_unref(reply);
  if (r < 0) {
    sd_bus_reply_method_errorf(call, errors::failed, "The service could not send its reply (%s).",
                               outSignature.c_str());
  }
  sd_bus_message_unref(call);
  incoming_.erase(found);
}

void ConnectionCore::sendError(std::uint64_t id, const std::string& name, const std::string& message) {
  auto found = incoming_.find(id);
  if (found == incoming_.end()) return;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_error_set(&error, name.c_str(), message.c_str());
  sd_bus_reply_method_error(found->second, &error);
  sd_bus_error_free(&error);
  sd_bus_message_unref(found->second);
  incoming_.erase(found);
}

void ConnectionCore::sendSignal(const std::string& path, const std::string& interface,
                                const std::string& member, const Arguments& arguments) {
  if (!bus_ || !open_.load()) return;
  sd_bus_message* message = nullptr;
  int r = sd_bus_message_new_signal(bus_, &message, path.c_str(), interface.c_str(), member.c_str());
  if (r >= 0) r = appendArguments(message, arguments);
  if (r >= 0) sd_bus_send(bus_, message, nullptr);
  sd_bus_message_unref(message);
}

// MARK: Exported objects

void ConnectionCore::addObject(ObjectExport request) {
  if (!bus_) return;
  auto object = std::make_unique<ObjectRecord>();
  object->path = request.path;
  object->executor = std::move(request.executor);
  object->alive = std::move(request.alive);
  for (auto& interface : request.interfaces) {
    auto& record = object->interfaces.emplace_back();
    record.core = this;
    record.object = object.get();
    record.name = interface.name;
    sd_bus_vtable start{};
    start.type = _SD_BUS_VTABLE_START;
    start.x.start.element_size = sizeof(sd_bus_vtable);
    start.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
    start.x.start.vtable_format_reference = &sd_bus_object_vtable_format;
    record.vtable.push_back(start);
    for (auto& method : interface.methods) {
      sd_bus_vtable entry{};
      entry.type = _SD_BUS_VTABLE_METHOD;
      // Any caller may reach the method; the handler decides from the caller's identity.
      entry.flags = SD_BUS_VTABLE_UNPRIVILEGED;
      entry.x.method.member = record.keep(method.name);
      entry.x.method.signature = record.keep(method.inSignature);
      entry.x.method.result = record.keep(method.outSignature);
      entry.x.method.names = record.keep(parameterNames(method));
      entry.x.method.handler = &ConnectionCore::onMethodCall;
      record.vtable.push_back(entry);
      record.methods[method.name] =
          MethodEntry{method.outSignature, std::make_shared<const MethodHandler>(std::move(method.handler)),
                      method.runsOnBusThread};
    }
    for (auto& declaration : interface.signalDeclarations) {
      sd_bus_vtable entry{};
      entry.type = _SD_BUS_VTABLE_SIGNAL;
      entry.x.signal.member = record.keep(declaration.name);
      entry.x.signal.signature = record.keep(declaration.signature);
      entry.x.signal.names = record.keep(signalNames(declaration));
      record.vtable.push_back(entry);
    }
    sd_bus_vtable end{};
    end.type = _SD_BUS_VTABLE_END;
    record.vtable.push_back(end);
    sd_bus_add_object_vtable(bus_, &record.slot, record.keep(object->path), record.keep(record.name),
                             record.vtable.data(), &record);
  }
  objects_.emplace(request.id, std::move(object));
}

void ConnectionCore::removeObject(std::uint64_t id) {
  objects_.erase(id);
}

int ConnectionCore::onMethodCall(sd_bus_message* message, void* userdata, sd_bus_error* error) {
  auto* interface = static_cast<InterfaceRecord*>(userdata);
  return interface->core->dispatch(message, *interface, error);
}

int ConnectionCore::dispatch(sd_bus_message* message, InterfaceRecord& interface, sd_bus_error* error) {
  auto method = interface.methods.find(text(sd_bus_message_get_member(message)));
  if (method == interface.methods.end()) {
    return sd_bus_error_set(error, errors::unknownMethod, "No such method.");
  }
  IncomingCall call;
  try {
    call.arguments = readArguments(message);
  } catch (const BusError& failure) {
    return sd_bus_error_set(error, failure.name().c_str(), failure.what());
  }
  const bool large = isLarge(call.arguments);
  Identity identity = identify(message);
  call.sender = text(sd_bus_message_get_sender(message));
  call.uid = identity.uid;
  call.pid = identity.pid;
  call.path = text(sd_bus_message_get_path(message));
  call.interface = interface.name;
  call.member = method->first;

  auto reply = std::make_shared<ReplyState>();
  reply->core = weak_from_this();
  reply->id = nextId();
  reply->outSignature = method->second.outSignature;
  if (sd_bus_message_get_expect_reply(message) > 0) {
    incoming_.emplace(reply->id, sd_bus_message_ref(message));
  } else {
    reply->completed.store(true);
  }
  auto work =
      [handler = method->second.handler, alive = interface.object->alive,
       box = std::make_shared<std::pair<IncomingCall, MethodReply>>(std::move(call), MethodReply(reply))] {
        MethodReply& answer = box->second;
        if (!alive->load()) {
          answer.fail(errors::unknownObject, "The object is no longer exported.");
          return;
        }
        try {
          (*handler)(std::move(box->first), answer);
        } catch (const BusError& failure) {
          answer.fail(failure.name(), failure.what());
        } catch (const std::exception& failure) {
          answer.fail(errors::failed, failure.what());
        }
      };
  reply.reset();  // the work item holds the only reference, so an unanswered call is failed, not kept
  if (method->second.runsOnBusThread) {
    work();
  } else {
    if (large) postEverythingHere();
    deliver(interface.object->executor, std::move(work));
  }
  return 1;
}

ConnectionCore::Identity ConnectionCore::identify(sd_bus_message* message) {
  std::string sender = text(sd_bus_message_get_sender(message));
  if (auto found = identities_.find(sender); found != identities_.end()) return found->second;
  Identity identity;
  sd_bus_creds* creds = nullptr;
  if (sd_bus_query_sender_creds(message, SD_BUS_CREDS_EUID | SD_BUS_CREDS_PID, &creds) >= 0) {
    uid_t uid = 0;
    pid_t pid = 0;
    if (sd_bus_creds_get_euid(creds, &uid) >= 0) identity.uid = uid;
    if (sd_bus_creds_get_pid(creds, &pid) >= 0) identity.pid = pid;
    sd_bus_creds_unref(creds);
    if (identities_.size() >= identityCacheLimit) identities_.clear();
    identities_.emplace(sender, identity);
  }
  return identity;
}

// MARK: Matches

void ConnectionCore::addMatch(MatchRequest request) {
  if (!bus_ || !open_.load()) {
    request.installed->setException(disconnectedError());
    return;
  }
  auto record = std::make_unique<MatchRecord>(MatchRecord{this, request.id, std::move(request.executor),
                                                          std::move(request.handler),
                                                          std::move(request.alive), request.installed});
  int r = sd_bus_add_match_async(bus_, &record->slot, request.rule.c_str(), &ConnectionCore::onSignal,
                                 &ConnectionCore::onMatchInstalled, record.get());
  if (r < 0) {
    request.installed->setException(
        std::make_exception_ptr(errorFromErrno(r, "Cannot add the match " + request.rule)));
    return;
  }
  matches_.emplace(request.id, std::move(record));
}

void ConnectionCore::removeMatch(std::uint64_t id) {
  matches_.erase(id);
}

int ConnectionCore::onMatchInstalled(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* record = static_cast<MatchRecord*>(userdata);
  if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
    record->installed->setException(std::make_exception_ptr(errorFromBusError(error)));
    ConnectionCore* core = record->core;
    if (auto found = core->matches_.find(record->id); found != core->matches_.end()) {
      core->retiredMatches_.push_back(std::move(found->second));
      core->matches_.erase(found);
    }
    return 1;
  }
  record->installed->setValue();
  return 1;
}

int ConnectionCore::onSignal(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* record = static_cast<MatchRecord*>(userdata);
  if (!record->alive->load()) return 0;
  Signal signal;
  try {
    signal.arguments = readArguments(message);
  } catch (const BusError&) {
    return 0;  // a signal we cannot carry is not ours to deliver
  }
  signal.sender = text(sd_bus_message_get_sender(message));
  signal.path = text(sd_bus_message_get_path(message));
  signal.interface = text(sd_bus_message_get_interface(message));
  signal.member = text(sd_bus_message_get_member(message));
  if (isLarge(signal.arguments)) postEverythingHere();
  deliver(record->executor, [handler = record->handler, alive = record->alive, signal = std::move(signal)] {
    if (alive->load()) (*handler)(signal);
  });
  return 0;
}

}  // namespace tarvix::bus::detail
