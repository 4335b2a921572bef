// Internal to the Bus module: the thread that owns one sd-bus connection, and the lock that lets
// other threads send on it.
//
// sd-bus is not thread-safe, so everything that touches it (the bus, its messages and slots) and the
// records below happens under `busMutex_`. The bus thread holds it while it processes what arrived and
// lets go only to wait in poll; a thread that sends a call, a reply or a signal takes it for the send
// (`sendNow`), so that a send costs no hop to the bus thread. Work that is not a send (exporting an
// object, adding a match, dropping a call) is handed over with `post` and runs on the bus thread, or
// before the next send, whichever comes first, always in the order it was posted. What comes back is
// handed out as plain values, by completing promises and posting handlers to the executors their
// owners named. The core never holds a strong reference to itself, so the last owner always destroys
// it from another thread.
#pragma once

#include "Bus/Connection.h"

#include <systemd/sd-bus.h>

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

namespace tarvix::bus::detail {

/// One outgoing call's outcome, shared by the caller, the timeout and the bus thread.
struct CallState {
  std::weak_ptr<ConnectionCore> core;
  std::uint64_t id = 0;
  // Shared, so that the waiter moves the results out instead of the future copying them.
  Promise<std::shared_ptr<Arguments>> promise;
  Future<std::shared_ptr<Arguments>> future = promise.future();
  /// The clock keeping the call's timeout, when it has one; set before the call is handed out.
  std::shared_ptr<Clock> clock;
  // Atomic: a very short timeout may fire before `schedule` has returned its id.
  std::atomic<Clock::TimerId> timer{0};
  /// For a call made with a completion: where the outcome is posted. Set before the call is sent.
  ExecutorRef completionExecutor;
  std::function<void(CallOutcome)> completion;

  /// Completes the call unless it already is; the first outcome wins.
  bool complete(Arguments results);
  bool fail(std::exception_ptr error);
  /// Fails the call and tells the bus thread to drop it, so that a late reply is discarded.
  void abandon(std::exception_ptr error);

 private:
  void notify(std::shared_ptr<Arguments> results, std::exception_ptr error);
};

/// One incoming call's answer, shared by the copies of its MethodReply.
struct ReplyState {
  std::weak_ptr<ConnectionCore> core;
  std::uint64_t id = 0;
  std::string outSignature;
  std::atomic<bool> completed{false};
  ~ReplyState();
};

struct MethodEntry {
  std::string outSignature;
  std::shared_ptr<const MethodHandler> handler;
  bool runsOnBusThread = false;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
 public:
  /// Starts the bus thread, which connects to `address`; `ready()` tells how that went.
  static std::shared_ptr<ConnectionCore> start(std::string address, ConnectionOptions options);
  ~ConnectionCore();

  /// The connection's unique name once it is registered with the daemon, or the BusError that stopped it.
  Future<std::string> ready() const { return ready_.future(); }
  bool isOpen() const { return open_.load(); }
  /// Queues `work` for the bus thread; false once the thread has stopped (the work is dropped).
  bool post(std::function<void()> work);
  /// Runs `send` on the calling thread under the bus lock, after the work posted before it, and wakes the
  /// bus thread when the send left something for it (a message too large to write at once). `send`
  /// checks for itself that the bus is still open.
  void sendNow(const std::function<void()>& send);
  /// Flushes, closes and joins the bus thread. Idempotent.
  void shutdown();
  bool isBusThread() const;
  std::uint64_t nextId() { return nextId_.fetch_add(1); }

  /// Bookkeeping of exported (path, interface) pairs, so that a second export fails at once.
  bool reserveInterface(const std::string& path, const std::string& interface);
  void releaseInterface(const std::string& path, const std::string& interface);

  Subscription addCloseObserver(ExecutorRef executor, std::function<void()> handler);

  // MARK: Run under the bus lock only (the bus thread, posted work, `sendNow`)

  void sendCall(const std::shared_ptr<CallState>& state, const MethodCall& call);
  void forgetCall(std::uint64_t id);
  void sendReply(std::uint64_t id, const std::string& outSignature, const Arguments& results);
  void sendError(std::uint64_t id, const std::string& name, const std::string& message);
  void sendSignal(const std::string& path, const std::string& interface, const std::string& member,
                  const Arguments& arguments);

  struct ObjectExport {
    std::uint64_t id = 0;
    std::string path;
    std::vector<Interface> interfaces;
    ExecutorRef executor;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  void addObject(ObjectExport request);
  void removeObject(std::uint64_t id);

  struct MatchRequest {
    std::uint64_t id = 0;
    std::string rule;
    ExecutorRef executor;
    std::shared_ptr<const std::function<void(const Signal&)>> handler;
    std::shared_ptr<std::atomic<bool>> alive;
    std::shared_ptr<Promise<void>> installed;
  };
  void addMatch(MatchRequest request);
  void removeMatch(std::uint64_t id);

 private:
  struct PrivateTag {};

 public:
  ConnectionCore(PrivateTag, std::string address, ConnectionOptions options);

 private:
  struct OutgoingCall;
  struct InterfaceRecord;
  struct ObjectRecord;
  struct MatchRecord;
  struct Identity {
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = 0;
  };

  static int onReply(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int onMethodCall(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int onSignal(sd_bus_message* message, void* userdata, sd_bus_error* error);
  static int onMatchInstalled(sd_bus_message* message, void* userdata, sd_bus_error* error);

  struct PollRequest {
    int fd = -1;
    short events = 0;
    int timeout = -1;
  };

  void run();
  bool connect();
  void processUntilIdle(int& result, const DeliveryBatch* deliveries);
  PollRequest pollRequest();
  void waitForEvents(const PollRequest& request);
  void runPosted();
  void wakeBusThread();
  void teardown();
  Identity identify(sd_bus_message* message);
  int dispatch(sd_bus_message* message, InterfaceRecord& interface, sd_bus_error* error);

  std::string address_;
  const ConnectionOptions options_;
  // Recursive: a send may happen inside sd-bus's processing, e.g. a reply from a callback.
  std::recursive_mutex busMutex_;
  sd_bus* bus_ = nullptr;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> open_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> nextId_{1};
  mutable Promise<std::string> ready_;

  std::mutex queueMutex_;
  std::deque<std::function<void()>> queue_;
  bool stopped_ = false;

  std::mutex registryMutex_;
  std::set<std::pair<std::string, std::string>> exportedInterfaces_;
  struct CloseObserver {
    ExecutorRef executor;
    std::shared_ptr<const std::function<void()>> handler;
    std::shared_ptr<std::atomic<bool>> alive;
  };
  std::map<std::uint64_t, CloseObserver> closeObservers_;
  bool closed_ = false;

  // Under busMutex_ only.
  std::unordered_map<std::uint64_t, std::unique_ptr<OutgoingCall>> calls_;
  std::unordered_map<std::uint64_t, sd_bus_message*> incoming_;
  std::unordered_map<std::uint64_t, std::unique_ptr<ObjectRecord>> objects_;
  std::unordered_map<std::uint64_t, std::unique_ptr<MatchRecord>> matches_;
  std::unordered_map<std::string, Identity> identities_;
  // While sd_bus_process runs: a send from one of its callbacks leaves posted work for afterwards,
  // since that work may remove the very record being dispatched.
  bool processing_ = false;
  // Records whose sd-bus callback is running are retired here and freed after sd_bus_process returns.
  std::vector<std::unique_ptr<OutgoingCall>> retiredCalls_;
  std::vector<std::unique_ptr<MatchRecord>> retiredMatches_;
};

}  // namespace tarvix::bus::detail
