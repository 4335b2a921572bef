#include "Concurrency/Executor.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <utility>
#include <vector>

namespace tarvix {
namespace {

// Counts work posted to the pool's executors and dedicated threads that has not finished yet,
// so that the manual clock can wait until everything reacting to a deadline has run.
class WorkTracker {
 public:
  static WorkTracker& shared() {
    static WorkTracker tracker;
    return tracker;
  }
  void begin() { pending_.fetch_add(1, std::memory_order_relaxed); }
  void end() {
    // Only a drain waits for zero, and drains are rare: the lock is taken only when one is waiting.
    if (pending_.fetch_sub(1) == 1 && waiters_.load() > 0) {  // seq_cst: pairs with waitIdle
      std::lock_guard lock(mutex_);
      idle_.notify_all();
    }
  }
  std::size_t pending() const { return pending_.load(); }
  bool waitIdle(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    waiters_.fetch_add(1);
    bool idle = idle_.wait_until(lock, deadline, [this] { return pending() == 0; });
    waiters_.fetch_sub(1);
    return idle;
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::atomic<std::size_t> pending_{0};
  std::atomic<int> waiters_{0};
};

std::function<void()> tracked(std::function<void()> work) {
  WorkTracker::shared().begin();
  return [work = std::move(work)] {
    struct End {
      ~End() { WorkTracker::shared().end(); }
    } end;
    work();
  };
}

// The shared pool: a fixed set of worker threads with one queue. A post wakes the worker that went
// idle most recently rather than the one that has waited longest (what a condition variable shared by
// all of them does): its CPU has been idle the shortest time, and on a virtual machine, whose idle
// CPUs poll for a moment before they halt, waking it costs a fraction of waking a long-halted one.
// Measured in bench/BusBench.cpp: a bus round trip whose reply and handler each hop onto the pool.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned count) {
    running_ = count;
    workers_.reserve(count);
    for (unsigned i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& worker : workers_) {
      threads_.emplace_back([this, raw = worker.get()] { run(*raw); });
    }
  }
  // At exit: work that is running finishes, work still queued is dropped, and work posted later (by a
  // thread of ours that outlives main, a reader of a child process say) is dropped too. The pool
  // itself is never destroyed, so such a post finds it whole.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (Worker* worker : idle_) worker->signalled = true;
      idle_.clear();
    }
    for (auto& worker : workers_) worker->wake.notify_one();
    // A worker whose work never returns must not hold the exit up: after a moment the rest are let go.
    bool allLeft = false;
    {
      std::unique_lock lock(mutex_);
      allLeft = left_.wait_for(lock, std::chrono::seconds(2), [this] { return running_ == 0; });
    }
    for (auto& thread : threads_) {
      if (allLeft && thread.get_id() != std::this_thread::get_id())
        thread.join();
      else
        thread.detach();
    }
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> work) {
    Worker* woken = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      queue_.push_back(std::move(work));
      woken = takeIdleWorker();
    }
    if (woken) woken->wake.notify_one();
  }

  /// On a worker: queued on that worker, to run once its current work returns, waking nobody.
  /// Elsewhere: posted.
  void defer(std::function<void()> work) {
    if (current_ && current_->pool == this) {
      current_->local.push_back(std::move(work));
    } else {
      post(std::move(work));
    }
  }

  bool runningInThisThread() const { return current_ && current_->pool == this; }

  /// Runs `body` with the calling thread acting as a worker for a moment: its continuations queue on
  /// it and run here as on a worker, a few of them one after the other (a reply's handler, the task it
  /// resumes, that task's next call); then what is left goes to the shared queue.
  template <class Body>
  void runAsWorker(Body&& body) {
    if (current_) {
      body();
      return;
    }
    Worker borrowed;
    borrowed.pool = this;
    current_ = &borrowed;
    body();
    for (int i = 0; i < borrowedContinuations && !borrowed.local.empty(); ++i) {
      auto next = std::move(borrowed.local.front());
      borrowed.local.pop_front();
      if (!borrowed.local.empty()) shareLocal(borrowed);
      next();
    }
    if (!borrowed.local.empty()) shareLocal(borrowed);
    current_ = nullptr;
  }

 private:
  struct Worker {
    WorkerPool* pool = nullptr;
    std::condition_variable wake;
    bool signalled = false;  // under the pool's mutex
    // Touched by the worker's own thread only.
    std::deque<std::function<void()>> local;
  };

  // Under mutex_.
  Worker* takeIdleWorker() {
    if (idle_.empty()) return nullptr;
    Worker* worker = idle_.back();
    idle_.pop_back();
    worker->signalled = true;
    return worker;
  }

  void run(Worker& self) {
    self.pool = this;
    current_ = &self;
    for (;;) {
      std::function<void()> work;
      if (!self.local.empty()) {
        work = std::move(self.local.front());
        self.local.pop_front();
        // This worker runs the first of its own continuations next; any others go to the shared queue,
        // so that work waiting behind a long one is taken by an idle worker.
        if (!self.local.empty()) shareLocal(self);
      } else {
        std::unique_lock lock(mutex_);
        while (queue_.empty() && !stopping_) {
          self.signalled = false;
          idle_.push_back(&self);
          self.wake.wait(lock, [&self] { return self.signalled; });
        }
        if (stopping_) {
          --running_;
          left_.notify_all();
          return;
        }
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  void shareLocal(Worker& self) {
    std::vector<Worker*> woken;
    {
      std::lock_guard lock(mutex_);
      while (!self.local.empty()) {
        queue_.push_back(std::move(self.local.front()));
        self.local.pop_front();
        if (Worker* worker = takeIdleWorker()) woken.push_back(worker);
      }
    }
    for (Worker* worker : woken) worker->wake.notify_one();
  }

  static constexpr int borrowedContinuations = 4;
  static thread_local Worker* current_;

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  // Idle workers, the most recently idle last.
  std::vector<Worker*> idle_;
  bool stopping_ = false;
  unsigned running_ = 0;  // workers still in their loop
  std::condition_variable left_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

thread_local WorkerPool::Worker* WorkerPool::current_ = nullptr;

WorkerPool& pool() {
  static WorkerPool* const instance = [] {
    auto* made = new WorkerPool(std::max(4u, std::thread::hardware_concurrency()));
    std::atexit([] { pool().stop(); });
    return made;
  }();
  return *instance;
}

class PoolExecutor final : public Executor {
 public:
  void post(std::function<void()> work) override { pool().post(tracked(std::move(work))); }
  void postContinuation(std::function<void()> work) override { pool().defer(tracked(std::move(work))); }
  bool isCurrent() const override { return pool().runningInThisThread(); }
};

// Runs its work one item at a time, in order, on whichever worker takes its turn; a turn runs what is
// queued, a bounded number of items, before it makes room for other work.
class StrandExecutor final : public Executor, public std::enable_shared_from_this<StrandExecutor> {
 public:
  void post(std::function<void()> work) override { enqueue(std::move(work), false); }
  void postContinuation(std::function<void()> work) override { enqueue(std::move(work), true); }
  bool isCurrent() const override { return running_ == this; }

  bool runHereIfIdle(std::function<void()>& work) override {
    {
      std::lock_guard lock(mutex_);
      if (scheduled_) return false;
      scheduled_ = true;
    }
    WorkTracker::shared().begin();
    pool().runAsWorker([this, &work] {
      running_ = this;
      work();
      runTurn();  // what the work queued here, then the strand is free again
    });
    WorkTracker::shared().end();
    return true;
  }

 private:
  static constexpr int itemsPerTurn = 64;

  void enqueue(std::function<void()> work, bool asContinuation) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(tracked(std::move(work)));
      if (scheduled_) return;
      scheduled_ = true;
    }
    auto turn = [self = shared_from_this()] { self->runTurn(); };
    if (asContinuation) {
      pool().defer(std::move(turn));
    } else {
      pool().post(std::move(turn));
    }
  }

  void runTurn() {
    running_ = this;
    for (int i = 0; i < itemsPerTurn; ++i) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          scheduled_ = false;
          running_ = nullptr;
          return;
        }
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
    running_ = nullptr;
    pool().post([self = shared_from_this()] { self->runTurn(); });
  }

  static thread_local const StrandExecutor* running_;

  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool scheduled_ = false;
};

thread_local const StrandExecutor* StrandExecutor::running_ = nullptr;

class DedicatedThreadExecutor final : public Executor {
 public:
  explicit DedicatedThreadExecutor(std::string name) : state_(std::make_shared<State>()) {
    // The thread holds the state too: when the last reference goes from a task running on this very
    // thread, the loop still finishes the work it has before the state is freed.
    thread_ = std::thread([state = state_, name = std::move(name)] {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      state->context.run();
    });
  }
  ~DedicatedThreadExecutor() override {
    state_->guard.reset();  // the loop ends once its queue is empty
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  void post(std::function<void()> work) override {
    boost::asio::post(state_->context, tracked(std::move(work)));
  }
  bool isCurrent() const override { return state_->context.get_executor().running_in_this_thread(); }

 private:
  struct State {
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{context.get_executor()};
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

ExecutorRef makeStrand() {
  return std::make_shared<StrandExecutor>();
}

ExecutorRef makeDedicatedThread(std::string name) {
  return std::make_shared<DedicatedThreadExecutor>(std::move(name));
}

ExecutorRef sharedPool() {
  static ExecutorRef instance = std::make_shared<PoolExecutor>();
  return instance;
}

const std::shared_ptr<MainExecutor>& MainExecutor::shared() {
  static std::shared_ptr<MainExecutor> instance(new MainExecutor());
  return instance;
}

MainExecutor::MainExecutor() : mainThread_(std::this_thread::get_id()) {}

void MainExecutor::post(std::function<void()> work) {
  std::function<void()> wakeUp;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    wakeUp = wakeUp_;
  }
  posted_.notify_all();
  if (wakeUp) wakeUp();
}

bool MainExecutor::isCurrent() const {
  std::lock_guard lock(mutex_);
  return std::this_thread::get_id() == mainThread_;
}

void MainExecutor::bindToCurrentThread() {
  std::lock_guard lock(mutex_);
  mainThread_ = std::this_thread::get_id();
}

void MainExecutor::setWakeUp(std::function<void()> wakeUp) {
  std::lock_guard lock(mutex_);
  wakeUp_ = std::move(wakeUp);
}

std::size_t MainExecutor::runPending() {
  std::size_t count = 0;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return count;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
    ++count;
  }
}

bool MainExecutor::hasPending() const {
  std::lock_guard lock(mutex_);
  return !queue_.empty();
}

bool MainExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    runPending();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (queue_.empty()) {
      // Work for us, or a change of `done()` made by another thread, wakes us; poll briefly for the latter.
      auto wakeAt = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(2));
      posted_.wait_until(lock, wakeAt, [this] { return !queue_.empty(); });
    }
    if (std::chrono::steady_clock::now() >= deadline && queue_.empty()) {
      lock.unlock();
      return done();
    }
  }
}

namespace {
thread_local DeliveryBatch* openBatch = nullptr;

void postItem(DeliveryBatch::Item& item) {
  if (item.asContinuation) {
    item.executor->postContinuation(std::move(item.work));
  } else {
    item.executor->post(std::move(item.work));
  }
}
}  // namespace

DeliveryBatch::DeliveryBatch() : previous_(openBatch) {
  openBatch = this;
}

DeliveryBatch::~DeliveryBatch() {
  if (open_) openBatch = previous_;
  for (auto& item : held_) postItem(item);
}

void DeliveryBatch::handOut() {
  if (!open_) return;
  open_ = false;
  openBatch = previous_;
  auto held = std::exchange(held_, {});
  if (mayRunHere_ && held.size() == 1 && held.front().executor->runHereIfIdle(held.front().work)) return;
  for (auto& item : held) postItem(item);
}

DeliveryBatch* DeliveryBatch::current() {
  return openBatch;
}

void deliver(const ExecutorRef& executor, std::function<void()> work, bool asContinuation) {
  if (openBatch) {
    openBatch->held_.push_back({executor, std::move(work), asContinuation});
    return;
  }
  DeliveryBatch::Item item{executor, std::move(work), asContinuation};
  postItem(item);
}

bool drainExecutors(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto& main = *MainExecutor::shared();
  for (;;) {
    main.runPending();
    if (!WorkTracker::shared().waitIdle(deadline)) return false;
    if (!main.hasPending()) return true;
  }
}

}  // namespace tarvix

namespace tarvix {
std::size_t pendingWorkCount() {
  return WorkTracker::shared().pending();
}
}  // namespace tarvix
