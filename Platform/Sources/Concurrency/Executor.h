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
  /// `DeliveryBatch` calls it.
  virtual bool runHereIfIdle(std::function<void()>& work) {
    (void)work;
    return false;
  }
};
using ExecutorRef = std::shared_ptr<Executor>;

/// For an event loop's own thread (the bus thread): while a batch is open on the thread, what the loop
/// hands to executors through `deliver` is held, in order, until `handOut()`, which the loop calls
/// outside its own locks. The loop stops handling events while the batch holds something and goes on
/// after the hand-out, so that nothing that comes later is handed over first. A lone item for an idle
/// strand then runs on the loop's thread, as that strand's own work, sparing the wake-up of a pool
/// thread; anything else is posted as usual.
class DeliveryBatch {
 public:
  DeliveryBatch();
  /// Posts what is still held.
  ~DeliveryBatch();
  DeliveryBatch(const DeliveryBatch&) = delete;
  DeliveryBatch& operator=(const DeliveryBatch&) = delete;

  bool isHolding() const { return !held_.empty(); }
  /// From now on what comes is posted, not run on the loop's thread (the work of a large message,
  /// whose copies cost more than the wake-up it would spare).
  void postEverything() { mayRunHere_ = false; }
  /// Closes the batch and hands out what it holds.
  void handOut();
  /// The batch open on the calling thread, if any.
  static DeliveryBatch* current();

  struct Item {
    ExecutorRef executor;
    std::function<void()> work;
    bool asContinuation = false;
  };

 private:
  friend void deliver(const ExecutorRef& executor, std::function<void()> work, bool asContinuation);
  std::deque<Item> held_;
  DeliveryBatch* previous_;
  bool open_ = true;
  bool mayRunHere_ = true;
};

/// `executor->post(work)` (or `postContinuation`), or held by the batch open on the calling thread.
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
