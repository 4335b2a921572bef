// The public face of a connection: argument checks on the caller's thread, then plain values handed to
// the bus thread, and tasks that await what it sends back.
#include "Bus/Connection.h"

#include "Bus/ConnectionCore.h"
#include "Bus/Marshal.h"

#include <cstdlib>

namespace tarvix::bus {
namespace {

// The daemon uses the same text as its bus name and its interface name, so daemonCall passes it as
// both destination and interface, and watchOwners matches it as both sender and interface.
constexpr char daemonName[] = "org.freedesktop.DBus";
constexpr char daemonPath[] = "/org/freedesktop/DBus";

// Turns a failed check into a BusError named InvalidArgs. In a plain function it reaches the
// caller directly; in the coroutines below it is thrown inside the body, so whoever awaits the
// task gets it.
void require(bool valid, const std::string& message) {
  if (!valid) throw BusError(errors::invalidArgs, message);
}

void checkPath(const std::string& path) {
  // sd-bus answers these validity questions with a positive number for yes, zero for no and a
  // negative error code. Comparing with zero counts an error as invalid, where a plain truth test
  // would accept it. The other name checks do the same.
  require(sd_bus_object_path_is_valid(path.c_str()) > 0, "Not a valid object path: \"" + path + "\".");
}
void checkInterface(const std::string& interface) {
  require(sd_bus_interface_name_is_valid(interface.c_str()) > 0,
          "Not a valid interface name: \"" + interface + "\".");
}
void checkMember(const std::string& member) {
  require(sd_bus_member_name_is_valid(member.c_str()) > 0, "Not a valid member name: \"" + member + "\".");
}
void checkBusName(const std::string& name) {
  require(sd_bus_service_name_is_valid(name.c_str()) > 0, "Not a valid bus name: \"" + name + "\".");
}
void checkSignature(const std::string& signature) {
  require(isValidSignature(signature), "Not a valid signature: \"" + signature + "\".");
}

// Names are optional: an empty list passes for any signature, otherwise there must be exactly one
// name for each piece splitSignature returns. The signature has to be checked first, as
// checkInterfaceDeclaration does, so that only a valid one is split.
void checkNames(const std::vector<std::string>& names, const std::string& signature,
                const std::string& what) {
  require(names.empty() || names.size() == splitSignature(signature).size(),
          "The " + what + " names do not match the signature \"" + signature + "\".");
}

// Runs over a whole interface before exportObject reserves anything, so a bad declaration throws
// with nothing to undo. A method without a handler is refused here too, since calling an empty
// std::function would throw when the first call arrives.
void checkInterfaceDeclaration(const Interface& interface) {
  checkInterface(interface.name);
  for (const auto& method : interface.methods) {
    checkMember(method.name);
    checkSignature(method.inSignature);
    checkSignature(method.outSignature);
    checkNames(method.inNames, method.inSignature, "argument");
    checkNames(method.outNames, method.outSignature, "result");
    require(static_cast<bool>(method.handler), "The method " + method.name + " has no handler.");
  }
  for (const auto& declaration : interface.signalDeclarations) {
    checkMember(declaration.name);
    checkSignature(declaration.signature);
    checkNames(declaration.names, declaration.signature, "signal argument");
  }
}

// sd-bus and dbus-daemon read quotes and backslashes inside a match rule's values differently, so a
// first argument holding either is matched here instead of by the bus.
bool matchableByBus(const std::string& value) {
  return value.find_first_of("'\\") == std::string::npos;
}

// Builds the rule text from the fields that are set; an absent one adds no condition. A path "/a"
// and a member "Changed" give type='signal',path='/a',member='Changed'.
std::string matchRule(const SignalMatch& match) {
  std::string rule = "type='signal'";
  auto add = [&rule](const char* key, const std::optional<std::string>& value,
                     void (*check)(const std::string&)) {
    if (!value) return;
    // The check must come before the value is appended. Values go between single quotes without
    // escaping, which works because no valid bus name, path, interface or member can contain a
    // quote or a backslash.
    check(*value);
    rule += std::string(",") + key + "='" + *value + "'";
  };
  add("sender", match.sender, checkBusName);
  add("path", match.path, checkPath);
  add("interface", match.interface, checkInterface);
  add("member", match.member, checkMember);
  add("arg0namespace", match.arg0Namespace, checkBusName);
  if (match.arg0) {
    // The first argument is free text, so it gets the general value check instead of a name check.
    // When it holds a quote or a backslash it is left out of the rule, the bus delivers a wider
    // set of signals, and filtered() narrows it again.
    validate({Value(*match.arg0)});
    if (matchableByBus(*match.arg0)) rule += ",arg0='" + *match.arg0 + "'";
  }
  return rule;
}

// The handler, behind a filter for a first argument the bus could not match.
std::function<void(const Signal&)> filtered(const SignalMatch& match,
                                            std::function<void(const Signal&)> handler) {
  // Has to ask the same question as matchRule: a value left out of the rule there must be compared
  // here, or the handler would see signals it did not ask for. With arg0 "it's", the wrapper
  // passes on only signals whose first argument is a string equal to "it's"; no arguments or
  // another type means no call.
  if (!match.arg0 || matchableByBus(*match.arg0)) return handler;
  return [arg0 = *match.arg0, handler = std::move(handler)](const Signal& signal) {
    if (signal.arguments.empty() || !signal.arguments[0].is<std::string>()) return;
    if (signal.arguments[0].get<std::string>() == arg0) handler(signal);
  };
}

MethodCall daemonCall(std::string member, Arguments arguments) {
  return MethodCall{daemonName, daemonPath, daemonName, std::move(member), std::move(arguments)};
}

// Built outside the coroutine that uses it: g++ 12 mishandles lambdas that capture coroutine locals.
Subscription matchSubscription(const std::shared_ptr<detail::ConnectionCore>& core, std::uint64_t id,
                               std::shared_ptr<std::atomic<bool>> alive) {
  // The subscription holds the core weakly, so keeping one does not keep the connection alive, and
  // ending it after the core is gone only clears the flag. The flag is cleared at once, while the
  // removal waits its turn on the bus thread. The posted work carries a raw pointer because a
  // strong one could be the last, released on the very thread the core joins.
  return Subscription([weak = std::weak_ptr<detail::ConnectionCore>(core), id, alive = std::move(alive)] {
    alive->store(false);
    if (auto strong = weak.lock()) strong->post([raw = strong.get(), id] { raw->removeMatch(id); });
  });
}

bool startMatch(const std::shared_ptr<detail::ConnectionCore>& core,
                detail::ConnectionCore::MatchRequest request) {
  // The shared box lets the posted lambda move the request out although its captures are const.
  // The result is that of post(): false means the work was not accepted, which subscribeTask
  // reports as Disconnected.
  auto box = std::make_shared<detail::ConnectionCore::MatchRequest>(std::move(request));
  return core->post([raw = core.get(), box] { raw->addMatch(std::move(*box)); });
}

std::exception_ptr disconnected() {
  return std::make_exception_ptr(BusError(errors::disconnected, "The bus connection is closed."));
}

// MARK: The daemon's name calls

Task<NameRequestResult> requestNameTask(std::shared_ptr<Connection> self, std::string name,
                                        NameRequestOptions options) {
  checkBusName(name);
  // These are the flag bits of the D-Bus RequestName call: 1 allows replacement, 2 replaces the
  // present owner, 4 means do not queue. The last is the inverse of `queue`, so default options
  // send 4, while replaceExisting together with queue sends 2.
  std::uint32_t flags = (options.allowReplacement ? 0x1u : 0u) | (options.replaceExisting ? 0x2u : 0u) |
                        (options.queue ? 0u : 0x4u);
  // Built before it is awaited: g++ 12 mishandles temporaries inside a co_await expression.
  Task<Arguments> request =
      self->call(daemonCall("RequestName", pack(std::move(name), flags)), Timeout::infinite());
  auto reply = co_await std::move(request);
  auto [code] = unpack<std::uint32_t>(reply);
  // The daemon's reply codes. Only 1 and 4 mean that this connection owns the name; 2 means it
  // waits in line and 3 that another owner keeps it. Those are results and not errors, so callers
  // must look at the value.
  switch (code) {
    case 1:
      co_return NameRequestResult::primaryOwner;
    case 2:
      co_return NameRequestResult::inQueue;
    case 3:
      co_return NameRequestResult::exists;
    case 4:
      co_return NameRequestResult::alreadyOwner;
    default:
      throw BusError(errors::failed, "The bus answered RequestName with " + std::to_string(code) + ".");
  }
}

Task<NameReleaseResult> releaseNameTask(std::shared_ptr<Connection> self, std::string name) {
  checkBusName(name);
  // Calls to the daemon have no time limit of their own: they end with the reply, the caller's
  // cancellation or the loss of the connection.
  Task<Arguments> request = self->call(daemonCall("ReleaseName", pack(std::move(name))), Timeout::infinite());
  auto reply = co_await std::move(request);
  auto [code] = unpack<std::uint32_t>(reply);
  switch (code) {
    case 1:
      co_return NameReleaseResult::released;
    case 2:
      co_return NameReleaseResult::nonExistent;
    case 3:
      co_return NameReleaseResult::notOwner;
    default:
      throw BusError(errors::failed, "The bus answered ReleaseName with " + std::to_string(code) + ".");
  }
}

Task<std::optional<std::string>> nameOwnerTask(std::shared_ptr<Connection> self, std::string name) {
  checkBusName(name);
  std::optional<std::string> owner;
  bool hasNoOwner = false;
  Task<Arguments> lookup = self->call(daemonCall("GetNameOwner", pack(std::move(name))), Timeout::infinite());
  try {
    auto reply = co_await std::move(lookup);
    owner = std::get<0>(unpack<std::string>(reply));
  } catch (const BusError& error) {
    // A name without an owner is a normal answer and becomes an empty optional. Any other error,
    // such as Disconnected, is thrown on, so an empty result means the daemon itself said that
    // nobody owns the name.
    if (error.name() != errors::nameHasNoOwner) throw;
    hasNoOwner = true;
  }
  if (hasNoOwner) co_return std::nullopt;
  co_return owner;
}

Task<std::vector<std::string>> listNamesTask(std::shared_ptr<Connection> self) {
  Task<Arguments> request = self->call(daemonCall("ListNames", {}), Timeout::infinite());
  auto reply = co_await std::move(request);
  co_return std::get<0>(unpack<std::vector<std::string>>(reply));
}

}  // namespace

// MARK: Values handed out

Timeout Timeout::after(Clock::Duration duration) {
  // Zero is refused because duration() also returns zero for an infinite timeout. The constructor
  // is private, so a finite timeout can only be made through this check.
  require(duration > Clock::Duration::zero(),
          "A call's timeout must be longer than zero; use Timeout::infinite().");
  return Timeout(duration);
}

Arguments PendingCall::wait() const {
  // The future yields a pointer to arguments that copies of this PendingCall share. Moving them
  // out avoids a copy but leaves them emptied for any later wait() on the same call.
  return std::move(*state_->future.wait());
}

bool PendingCall::isDone() const {
  return state_->future.isReady();
}

void PendingCall::cancel() const {
  // Takes the same path as the timeout in send(), with a different error: a thread blocked in
  // wait() gets CancellationError.
  state_->abandon(std::make_exception_ptr(CancellationError()));
}

void MethodReply::send(Arguments results) const {
  std::string signature = signatureOf(results);
  try {
    // The check sits inside the try so that a mismatch is answered as well as thrown: fail() sends
    // the error to the remote caller, then the handler's code gets the exception. If the reply was
    // already completed, fail() does nothing but the exception is still thrown.
    require(signature == state_->outSignature,
            "The reply " + signature + " does not match the declared results " + state_->outSignature + ".");
    // An answer must not be lost to its text: the caller could not learn why.
    detail::makeTextValid(results);
    validate(results);
  } catch (const BusError& error) {
    fail(error.name(), error.what());
    throw;
  }
  // The exchange is atomic, so of several threads completing the same reply just one sees false
  // and sends. It must come after the checks: had the flag been set earlier, the fail() above
  // would return at once and the caller would not get the reason.
  if (state_->completed.exchange(true)) return;
  if (auto core = state_->core.lock()) {
    // The lambda refers to this function's state and results, so it depends on sendNow running it
    // before returning. Handing it to post() would leave those references dangling. If the core is
    // already gone, the answer is dropped and the reply still counts as completed.
    core->sendNow([raw = core.get(), &state = *state_, &results] {
      raw->sendReply(state.id, state.outSignature, results);
    });
  }
}

void MethodReply::fail(const std::string& name, const std::string& message) const {
  if (state_->completed.exchange(true)) return;
  if (auto core = state_->core.lock()) {
    // D-Bus error names follow the rules of interface names, so the same test serves. A name such
    // as "oops", which has no dot, is replaced by the standard Failed and the message still goes
    // out.
    std::string errorName = sd_bus_interface_name_is_valid(name.c_str()) > 0 ? name : errors::failed;
    // The description may quote what the service was given, stray bytes included.
    std::string text = detail::validText(message);
    core->sendNow(
        [raw = core.get(), id = state_->id, &errorName, &text] { raw->sendError(id, errorName, text); });
  }
}

bool MethodReply::isCompleted() const {
  return state_->completed.load();
}

// MARK: Opening and closing

Connection::Connection(PrivateTag, std::shared_ptr<detail::ConnectionCore> core, std::string uniqueName)
    : core_(std::move(core)), uniqueName_(std::move(uniqueName)) {}

Connection::~Connection() {
  core_->shutdown();
  // A delivery that runs on the bus thread may let go of the last connection: the core, which joins
  // that thread, is then freed elsewhere.
  if (core_->isBusThread()) sharedPool()->post([core = std::move(core_)] {});
}

std::shared_ptr<Connection> Connection::open(const std::string& address, ConnectionOptions options) {
  auto core = detail::ConnectionCore::start(address, options);
  std::string uniqueName;
  try {
    // Blocks until the connection has registered and its unique name is known. If that fails, the
    // started core is shut down before the error goes on to the caller.
    uniqueName = core->ready().wait();
  } catch (...) {
    core->shutdown();
    throw;
  }
  // The connection must be owned by a shared_ptr from the start, because call(), subscribeSignal()
  // and the name functions use shared_from_this(). The private tag keeps the public constructor,
  // which make_shared needs, out of reach of other code.
  return std::make_shared<Connection>(PrivateTag{}, std::move(core), std::move(uniqueName));
}

std::shared_ptr<Connection> Connection::openSession(ConnectionOptions options) {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) {
    throw BusError(errors::noServer,
                   "DBUS_SESSION_BUS_ADDRESS is not set: there is no session bus to connect to.");
  }
  return open(address, options);
}

std::shared_ptr<Connection> Connection::session() {
  static std::mutex mutex;
  // Never destroyed: the connection may be in use until the process ends.
  static auto* shared = new std::shared_ptr<Connection>();
  // The lock is held while the connection opens, so threads that arrive together wait and share
  // one connection. If opening throws, the stored pointer is unchanged and the next call tries
  // again. Holders of a closed connection keep their old one; only new callers get the
  // replacement.
  std::lock_guard lock(mutex);
  if (!*shared || !(*shared)->isOpen()) *shared = openSession();
  return *shared;
}

bool Connection::isOpen() const {
  return core_->isOpen();
}

void Connection::close() {
  core_->shutdown();
}

Subscription Connection::onClose(ExecutorRef executor, std::function<void()> handler) {
  return core_->addCloseObserver(std::move(executor), std::move(handler));
}

// MARK: Calls

PendingCall Connection::startCall(MethodCall call, Timeout timeout) {
  // Without an executor and a completion, the outcome is available only through the returned
  // PendingCall.
  return PendingCall(send(std::move(call), timeout, nullptr, nullptr));
}

void Connection::startCall(MethodCall call, Timeout timeout, ExecutorRef executor,
                           std::function<void(CallOutcome)> completion) {
  // Thrown directly, outside the try below, because without an executor and a completion there is
  // nowhere to deliver an error.
  require(executor && completion, "A call with a completion needs an executor and a completion.");
  try {
    // Both are passed as copies on purpose: if send() throws, the catch block still needs them to
    // report the error. It posts the completion, so the callback gets a bad argument the same way
    // as any other failure.
    send(std::move(call), timeout, executor, completion);
  } catch (...) {  // arguments that cannot be sent

    executor->post([completion = std::move(completion), error = std::current_exception()] {
      completion(CallOutcome{{}, error});
    });
  }
}

// The call goes out on the calling thread (see ConnectionCore.h): no hop to the bus thread.
std::shared_ptr<detail::CallState> Connection::send(MethodCall call, Timeout timeout,
                                                    ExecutorRef completionExecutor,
                                                    std::function<void(CallOutcome)> completion) {
  checkBusName(call.destination);
  checkPath(call.path);
  // D-Bus allows a method call without an interface, so an empty one is accepted here, although
  // exported objects and signals must name theirs.
  if (!call.interface.empty()) checkInterface(call.interface);
  checkMember(call.member);
  validate(call.arguments);

  auto state = std::make_shared<detail::CallState>();
  state->core = core_;
  state->id = core_->nextId();
  state->completionExecutor = std::move(completionExecutor);
  state->completion = std::move(completion);
  // The timer is set before the call is written, so the limit covers sending as well as waiting: 5
  // s requested at clock time 100 s ends at 105 s. The state owns the timer, so the timer's lambda
  // holds the state weakly; a strong pointer would form a cycle and keep finished calls alive.
  if (!timeout.isInfinite()) {
    state->clock = Clock::current();
    std::weak_ptr<detail::CallState> weak = state;
    state->timer = state->clock->schedule(state->clock->now() + timeout.duration(), [weak] {
      if (auto strong = weak.lock()) strong->abandon(std::make_exception_ptr(OperationTimeoutError()));
    });
  }
  // References to the local state and call are enough because sendNow runs the lambda on this
  // thread before it returns.
  core_->sendNow([raw = core_.get(), &state, &call] { raw->sendCall(state, call); });
  return state;
}

// The public coroutines are made by plain functions that hand the coroutine a strong reference: a task
// may start long after it was made (or be spawned and forgotten), and must never find `this` gone.
Task<Arguments> Connection::call(MethodCall call, Timeout timeout) {
  return callTask(shared_from_this(), std::move(call), timeout);
}

Task<Arguments> Connection::callTask(std::shared_ptr<Connection> self, MethodCall call, Timeout timeout) {
  // The call is checked, sent and timed when the task's body runs, not when call() creates the
  // task. A task that starts late therefore still has its full timeout, and invalid arguments
  // surface where it is awaited.
  PendingCall pending = self->startCall(std::move(call), timeout);
  auto reply = pending.state_->future;
  std::shared_ptr<Arguments> results;
  std::exception_ptr error;
  auto awaiter =
      reply.operator co_await();  // named: g++ 12 destroys a temporary awaiter twice in a try block
  try {
    results = co_await awaiter;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    pending.cancel();  // a cancelled caller drops the call; a failed one has nothing left to drop
    std::rethrow_exception(error);
  }
  co_return std::move(*results);
}

// MARK: Objects and signals

Subscription Connection::exportObject(const std::string& path, std::vector<Interface> interfaces,
                                      ExecutorRef executor) {
  checkPath(path);
  require(!interfaces.empty(), "An exported object needs at least one interface.");
  require(static_cast<bool>(executor), "An exported object needs an executor for its handlers.");
  for (const auto& interface : interfaces) checkInterfaceDeclaration(interface);

  std::vector<std::string> reserved;
  // Undoes the reservations made so far. With interfaces A and B where B is already taken, A is
  // reserved, B fails, and A must be released again or it could not be exported at this path
  // later.
  auto releaseReserved = [this, &path, &reserved] {
    for (const auto& name : reserved) core_->releaseInterface(path, name);
  };
  for (const auto& interface : interfaces) {
    // Reserving on the calling thread lets a duplicate throw from exportObject itself. The object
    // is only added later on the bus thread, when this function may have returned.
    if (!core_->reserveInterface(path, interface.name)) {
      releaseReserved();
      throw BusError(errors::invalidArgs,
                     "The interface " + interface.name + " is already exported at " + path + ".");
    }
    reserved.push_back(interface.name);
  }

  auto alive = std::make_shared<std::atomic<bool>>(true);
  detail::ConnectionCore::ObjectExport request{core_->nextId(), path, std::move(interfaces),
                                               std::move(executor), alive};
  // Copied out first, because the request is moved into the box and from there into the core,
  // while the subscription needs the id to withdraw the object.
  std::uint64_t id = request.id;
  auto box = std::make_shared<detail::ConnectionCore::ObjectExport>(std::move(request));
  if (!core_->post([raw = core_.get(), box] { raw->addObject(std::move(*box)); })) {
    releaseReserved();
    std::rethrow_exception(disconnected());
  }
  return Subscription([weak = std::weak_ptr<detail::ConnectionCore>(core_), id, alive, path, reserved] {
    alive->store(false);
    auto core = weak.lock();
    if (!core) return;
    // The removal is posted before the names are released, and posted work runs in order. Once
    // another thread can reserve the same path and interface, its addObject is queued behind this
    // removal; the other way round, the new object could be added while the old one is still in
    // place.
    core->post([raw = core.get(), id] { raw->removeObject(id); });
    for (const auto& name : reserved) core->releaseInterface(path, name);
  });
}

void Connection::emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                            Arguments arguments) {
  checkPath(path);
  checkInterface(interface);
  checkMember(member);
  validate(arguments);
  // The arguments are borrowed by reference, which holds because the signal is written before this
  // function returns.
  core_->sendNow([raw = core_.get(), &path, &interface, &member, &arguments] {
    raw->sendSignal(path, interface, member, arguments);
  });
}

Task<Subscription> Connection::subscribeSignal(SignalMatch match, ExecutorRef executor,
                                               std::function<void(const Signal&)> handler) {
  return subscribeTask(shared_from_this(), std::move(match), std::move(executor), std::move(handler));
}

Task<Subscription> Connection::subscribeTask(std::shared_ptr<Connection> self, SignalMatch match,
                                             ExecutorRef executor,
                                             std::function<void(const Signal&)> handler) {
  auto& core = self->core_;
  detail::ConnectionCore::MatchRequest request;
  request.id = core->nextId();
  // An invalid field throws here, before a subscription exists or anything is posted, and reaches
  // the caller through the task.
  request.rule = matchRule(match);
  request.executor = std::move(executor);
  request.handler =
      std::make_shared<const std::function<void(const Signal&)>>(filtered(match, std::move(handler)));
  request.alive = std::make_shared<std::atomic<bool>>(true);
  request.installed = std::make_shared<Promise<void>>();
  // The future has to be taken before the request, which holds the promise, is moved to the bus
  // thread.
  Future<void> installed = request.installed->future();

  // Made before the match is posted, so every later way out cleans up: if the wait fails or is
  // cancelled, destroying this frame posts removeMatch, which runs after the addMatch queued
  // below.
  Subscription subscription = matchSubscription(core, request.id, request.alive);
  if (!startMatch(core, std::move(request))) std::rethrow_exception(disconnected());

  std::exception_ptr error;
  auto awaiter = installed.operator co_await();
  try {
    co_await awaiter;
  } catch (...) {
    error = std::current_exception();
  }
  if (error) std::rethrow_exception(error);  // the subscription goes with this frame
  co_return std::move(subscription);
}

// MARK: Names

Task<NameRequestResult> Connection::requestName(std::string name, NameRequestOptions options) {
  return requestNameTask(shared_from_this(), std::move(name), options);
}

Task<NameReleaseResult> Connection::releaseName(std::string name) {
  return releaseNameTask(shared_from_this(), std::move(name));
}

Task<std::optional<std::string>> Connection::nameOwner(std::string name) {
  return nameOwnerTask(shared_from_this(), std::move(name));
}

Task<std::vector<std::string>> Connection::listNames() {
  return listNamesTask(shared_from_this());
}

Task<Subscription> Connection::watchNameOwner(std::string name, ExecutorRef executor,
                                              std::function<void(const NameOwnerChange&)> handler) {
  // This is a plain function, so a bad name throws at once instead of through the task. In
  // watchNameOwners the prefix is checked only by matchRule, once the task runs.
  checkBusName(name);
  SignalMatch match;
  match.arg0 = std::move(name);
  return watchOwners(std::move(match), std::move(executor), std::move(handler));
}

Task<Subscription> Connection::watchNameOwners(std::string prefix, ExecutorRef executor,
                                               std::function<void(const NameOwnerChange&)> handler) {
  SignalMatch match;
  match.arg0Namespace = std::move(prefix);
  return watchOwners(std::move(match), std::move(executor), std::move(handler));
}

Task<Subscription> Connection::watchOwners(SignalMatch match, ExecutorRef executor,
                                           std::function<void(const NameOwnerChange&)> handler) {
  // Fixes everything but the first-argument conditions, which the two callers set: arg0 for one
  // name, arg0Namespace for a whole prefix. Naming the daemon as sender keeps out signals of the
  // same name from other connections.
  match.sender = daemonName;
  match.path = daemonPath;
  match.interface = daemonName;
  match.member = "NameOwnerChanged";
  auto forward = [handler = std::move(handler)](const Signal& signal) {
    try {
      // NameOwnerChanged carries the name, its old owner and its new one. The strings
      // "com.example.Echo", "" and ":1.42" say that the name has just appeared; an empty third
      // string says that it was lost.
      auto [name, oldOwner, newOwner] = unpack<std::string, std::string, std::string>(signal.arguments);
      handler(NameOwnerChange{std::move(name), std::move(oldOwner), std::move(newOwner)});
    } catch (const BusError&) {
      // Not the daemon's signal after all.
    }
  };
  return subscribeSignal(std::move(match), std::move(executor), std::move(forward));
}

}  // namespace tarvix::bus
