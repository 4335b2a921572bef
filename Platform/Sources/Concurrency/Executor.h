// Executors: where work runs. A strand is an actor's serial executor on the shared pool; a dedicated
// thread serves an actor whose work blocks; the main executor is the GUI thread's queue (Qt's event
// loop in the programs, a loop the test drives in tests).
//
// Rules: `post` never runs the work inline, work posted to a serial executor runs in order, and
// callbacks from the bus, inotify, curl or child processes only post plain values to an executor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tarvix {

class Executor {
 public:
  virtual ~Executor() = default;
  /// Queues `work`; it never runs before `post` returns.
  virtual void post(std::function<void()> work) = 0;
  /// Queues the rest of a task that is hopping here from the calling thread (an actor call, its
  /// return). Pool executors keep it in the calling thread's own queue instead of waking another
  /// thread, which makes a hop cost a few hundred nanoseconds instead of a thread wake-up.
  virtual void postContinuation(std::function<void()> work) { post(std::move(work)); }
  /// Whether the calling thread is running this executor's work right now.
  virtual bool isCurrent() const = 0;
  /// Runs `work` on the calling thread now, as this executor's own work, when the executor is free to
  /// (a strand with nothing queued or running); the work it queues for itself runs after it, and the
  /// first continuations it queues elsewhere too. Returns false, leaving `work` alone, otherwise. Only
  /// `deliver` calls it.
  virtual bool runHereIfIdle(std::function<void()>& work) {
    (void)work;
    return false;
  }
};
using ExecutorRef = std::shared_ptr<Executor>;

/// For an event loop's own thread (the bus thread), around the hand-over of one event: while it is
/// enabled, work handed through `deliver` to an idle strand runs at once on the loop's thread, as that
/// strand's own work, sparing the wake-up of a pool thread; other work is posted as usual. Either way
/// it is handed over at the moment the event is, so the order of events holds as with posting.
class InlineDelivery {
 public:
  explicit InlineDelivery(bool enabled);
  ~InlineDelivery();
  InlineDelivery(const InlineDelivery&) = delete;
  InlineDelivery& operator=(const InlineDelivery&) = delete;

 private:
  bool previous_;
};

/// Runs `work` at once as `executor`'s own when an enabled InlineDelivery is on the calling thread and
/// the executor is an idle strand; otherwise `executor->post(work)` (or `postContinuation`).
void deliver(const ExecutorRef& executor, std::function<void()> work, bool asContinuation = false);

/// A serial executor on the shared thread pool: the executor of an actor.
ExecutorRef makeStrand();

/// A serial executor with a thread of its own, for actors whose work blocks (synchronous
/// Accessibility reads, shell commands). The thread ends when the last reference goes.
ExecutorRef makeDedicatedThread(std::string name);

/// The shared pool itself: concurrent, for work that needs no order. Its workers share one queue; a
/// post wakes the worker that went idle last (the cheapest to wake), and a worker runs the first
/// continuation queued by its own work next, handing any others to the shared queue.
ExecutorRef sharedPool();

/// The main executor. The GUI programs install a wake-up that schedules `runPending()` on Qt's
/// event loop; tests call `runPending()` or `runUntil()` themselves on their own thread.
class MainExecutor final : public Executor {
 public:
  static const std::shared_ptr<MainExecutor>& shared();

  void post(std::function<void()> work) override;
  bool isCurrent() const override;

  /// Makes the calling thread the main thread (the first user of `shared()` is, by default).
  void bindToCurrentThread();
  /// Called, on the posting thread, each time work is queued.
  void setWakeUp(std::function<void()> wakeUp);

  /// Runs queued work, including work queued meanwhile, until the queue is empty. Returns how many ran.
  std::size_t runPending();
  /// Runs work as it comes until `done()` holds or `timeout` of real time passed. Returns `done()`.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool hasPending() const;

 private:
  MainExecutor();
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  std::function<void()> wakeUp_;
  std::thread::id mainThread_;
};

/// Waits, bounded by `timeout` of real time, until every executor is idle: the main executor's queue
/// is run on the calling thread, the pool's strands and dedicated threads are waited for. Used by the
/// manual clock between deadlines. Returns false when the bound ran out.
bool drainExecutors(std::chrono::milliseconds timeout = std::chrono::seconds(5));
/// Work posted to the pool's executors and dedicated threads that has not finished (for diagnostics).
std::size_t pendingWorkCount();

}  // namespace tarvix
