// One D-Bus connection: calls with replies bridged to tasks, exported objects whose handlers reply when
// they are ready, signals, bus names and the identity of callers. See Bus/Bus.h for the threading rules.
#pragma once

#include "Bus/Value.h"
#include "Concurrency/Concurrency.h"
#include "Observation/Subscription.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::bus {

namespace detail {
class ConnectionCore;
struct CallState;
struct ReplyState;
}  // namespace detail

/// How long a call waits for its reply. There is no default: every call says, so that no library
/// default (sd-bus waits 25 s) ever applies unseen. Finite timeouts run on `Clock::current()`.
class Timeout {
 public:
  /// A wait of `duration` (more than zero).
  static Timeout after(Clock::Duration duration);
  /// No limit: the call waits until the reply, the caller's cancellation or the connection's end.
  static Timeout infinite() { return Timeout(std::nullopt); }

  bool isInfinite() const { return !duration_; }
  /// The limit; zero for an infinite timeout.
  Clock::Duration duration() const { return duration_.value_or(Clock::Duration::zero()); }

 private:
  explicit Timeout(std::optional<Clock::Duration> duration) : duration_(duration) {}
  std::optional<Clock::Duration> duration_;
};

struct MethodCall {
  /// A unique name (":1.42") or a well-known name; calling a well-known name without owner starts its
  /// service when the bus knows one (bus activation).
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  Arguments arguments;
};

/// A call that arrived at an exported object, with who made it.
struct IncomingCall {
  /// The caller's unique name.
  std::string sender;
  /// The caller's effective user id, as the bus daemon took it from the caller's socket.
  uid_t uid = static_cast<uid_t>(-1);
  /// The caller's process id as the daemon saw it; 0 when the daemon could not tell.
  pid_t pid = 0;
  std::string path;
  std::string interface;
  std::string member;
  Arguments arguments;
};

/// The answer to one incoming call. It may be completed from any thread, once; later attempts are
/// ignored. When the last copy goes unanswered, the caller gets the error "Failed" rather than waiting.
class MethodReply {
 public:
  explicit MethodReply(std::shared_ptr<detail::ReplyState> state) : state_(std::move(state)) {}

  /// Sends `results`; they must match the method's declared output signature. Throws BusError
  /// "InvalidArgs" when they do not (the caller then gets that error instead).
  void send(Arguments results) const;
  /// Answers with the D-Bus error `name` (e.g. "org.freedesktop.DBus.Error.AccessDenied").
  void fail(const std::string& name, const std::string& message) const;
  bool isCompleted() const;

 private:
  std::shared_ptr<detail::ReplyState> state_;
};

using MethodHandler = std::function<void(IncomingCall call, MethodReply reply)>;

struct Method {
  std::string name;
  /// The D-Bus signatures of the arguments and results, e.g. "ay" and "(bay)(bsis)"; a call with other
  /// arguments is refused by the bus layer with "InvalidArgs" before the handler sees it.
  std::string inSignature;
  std::string outSignature;
  MethodHandler handler;
  /// Optional names of the arguments and results, for introspection.
  std::vector<std::string> inNames = {};
  std::vector<std::string> outNames = {};
  /// For a cheap handler that needs no executor (it neither blocks nor touches state of an actor):
  /// it runs on the bus thread as the call arrives, instead of on the object's executor, and a reply it
  /// sends at once costs no thread wake-up beyond the bus thread's own. It must not wait for anything.
  bool runsOnBusThread = false;
};

/// A signal the object emits, declared for introspection.
struct SignalDeclaration {
  std::string name;
  std::string signature;
  std::vector<std::string> names = {};
};

struct Interface {
  std::string name;
  std::vector<Method> methods;
  std::vector<SignalDeclaration> signalDeclarations = {};
};

struct Signal {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  Arguments arguments;
};

/// Which signals a subscription gets; an absent field matches anything. `arg0` matches a first string
/// argument exactly, `arg0Namespace` a first argument that is the given bus name or lies below it.
struct SignalMatch {
  std::optional<std::string> sender;
  std::optional<std::string> path;
  std::optional<std::string> interface;
  std::optional<std::string> member;
  std::optional<std::string> arg0;
  std::optional<std::string> arg0Namespace;
};

/// A change of a bus name's owner; an empty owner means none (the name appeared or was lost).
struct NameOwnerChange {
  std::string name;
  std::string oldOwner;
  std::string newOwner;
};

struct NameRequestOptions {
  /// Another connection asking with `replaceExisting` may take the name.
  bool allowReplacement = false;
  /// Take the name from its owner when that owner allows replacement.
  bool replaceExisting = false;
  /// Wait in line when the name is taken, instead of failing.
  bool queue = false;
};

enum class NameRequestResult { primaryOwner, inQueue, exists, alreadyOwner };
enum class NameReleaseResult { released, nonExistent, notOwner };

/// How a call ended: the reply's arguments, or the error that the task form of the call would throw.
struct CallOutcome {
  Arguments results;
  std::exception_ptr error;
};

/// A call in flight, for code that is not a task: the reply is set from the bus thread (or by the
/// timeout) and may be waited for from a plain thread.
class PendingCall {
 public:
  explicit PendingCall(std::shared_ptr<detail::CallState> state) : state_(std::move(state)) {}
  /// Blocks until the reply's arguments are there and hands them over (call it once). Throws BusError
  /// for an error reply or a lost connection, OperationTimeoutError when the timeout passed,
  /// CancellationError after `cancel()`. Never call it on an executor the reply needs.
  Arguments wait() const;
  bool isDone() const;
  /// Gives up the call: a late reply is dropped.
  void cancel() const;

 private:
  friend class Connection;
  std::shared_ptr<detail::CallState> state_;
};

struct ConnectionOptions {
  /// What arrives for an idle strand runs on the bus thread itself, as the strand's own work (see
  /// Bus.h), which spares a round trip two thread wake-ups. Only for a connection that no strand
  /// ever waits on synchronously (a PendingCall waited for by work a delivery ran would wait for the
  /// very thread it holds): the XPC connections, each the private link of its owner.
  bool deliversOnBusThread = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  /// Connects to the bus at `address` (a D-Bus address such as "unix:path=/run/user/1000/bus") and
  /// registers with it. Blocks for the connect and the daemon's answer; throws BusError.
  static std::shared_ptr<Connection> open(const std::string& address, ConnectionOptions options = {});
  /// A new connection to the session bus named by DBUS_SESSION_BUS_ADDRESS.
  static std::shared_ptr<Connection> openSession(ConnectionOptions options = {});
  /// The process's shared session connection, opened on first use and opened again when it was closed.
  static std::shared_ptr<Connection> session();

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& uniqueName() const { return uniqueName_; }
  bool isOpen() const;
  /// Sends what is queued and closes. Calls still waiting fail with BusError "Disconnected"; exported
  /// objects and subscriptions end. Also done by the destructor.
  void close();
  /// `handler` runs on `executor` once the connection is closed, by `close()` or by the bus.
  [[nodiscard]] Subscription onClose(ExecutorRef executor, std::function<void()> handler);

  /// Calls a method and resumes the caller, on its own executor, with the reply's arguments. The
  /// caller's cancellation ends the wait at once with CancellationError. Throws BusError (an error
  /// reply, a lost connection, arguments that cannot be sent) or OperationTimeoutError.
  Task<Arguments> call(MethodCall call, Timeout timeout);
  /// The same call for code that is not a task.
  PendingCall startCall(MethodCall call, Timeout timeout);
  /// The same call for code that takes a callback: `completion` runs once, on `executor`, with the
  /// outcome (also when the arguments cannot be sent or the connection is closed).
  void startCall(MethodCall call, Timeout timeout, ExecutorRef executor,
                 std::function<void(CallOutcome)> completion);

  /// Exports an object at `path` with `interfaces`; each call's handler runs on `executor` with the
  /// call and a reply to complete, now or later. Introspection, org.freedesktop.DBus.Peer and the
  /// properties interface come with it. The object is withdrawn when the subscription is dropped;
  /// replies already handed out stay valid. Throws BusError for invalid names or signatures or a path
  /// and interface exported twice.
  [[nodiscard]] Subscription exportObject(const std::string& path, std::vector<Interface> interfaces,
                                          ExecutorRef executor);

  /// Broadcasts a signal. Throws BusError at once for invalid names or arguments.
  void emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                  Arguments arguments);

  /// Delivers matching signals to `handler` on `executor` until the subscription is dropped. Resolves
  /// once the bus has the match, so every signal sent after that is seen.
  Task<Subscription> subscribeSignal(SignalMatch match, ExecutorRef executor,
                                     std::function<void(const Signal&)> handler);

  Task<NameRequestResult> requestName(std::string name, NameRequestOptions options = {});
  Task<NameReleaseResult> releaseName(std::string name);
  /// The unique name that owns `name` now, if any.
  Task<std::optional<std::string>> nameOwner(std::string name);
  /// Every name on the bus, unique and well-known.
  Task<std::vector<std::string>> listNames();
  /// Follows the owner of `name`; resolves once the bus has the match.
  Task<Subscription> watchNameOwner(std::string name, ExecutorRef executor,
                                    std::function<void(const NameOwnerChange&)> handler);
  /// Follows the owners of every name in the namespace `prefix` ("com.example" covers "com.example"
  /// and "com.example.Anything").
  Task<Subscription> watchNameOwners(std::string prefix, ExecutorRef executor,
                                     std::function<void(const NameOwnerChange&)> handler);

 private:
  struct PrivateTag {};

 public:
  Connection(PrivateTag, std::shared_ptr<detail::ConnectionCore> core, std::string uniqueName);

 private:
  std::shared_ptr<detail::CallState> send(MethodCall call, Timeout timeout, ExecutorRef completionExecutor,
                                          std::function<void(CallOutcome)> completion);
  static Task<Arguments> callTask(std::shared_ptr<Connection> self, MethodCall call, Timeout timeout);
  static Task<Subscription> subscribeTask(std::shared_ptr<Connection> self, SignalMatch match,
                                          ExecutorRef executor, std::function<void(const Signal&)> handler);
  Task<Subscription> watchOwners(SignalMatch match, ExecutorRef executor,
                                 std::function<void(const NameOwnerChange&)> handler);

  std::shared_ptr<detail::ConnectionCore> core_;
  std::string uniqueName_;
};

}  // namespace tarvix::bus
