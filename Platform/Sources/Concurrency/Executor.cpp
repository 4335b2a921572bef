#include "Concurrency/Executor.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <pthread.h>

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

boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool instance(std::max(4u, std::thread::hardware_concurrency()));
  return instance;
}

class PoolExecutor final : public Executor {
 public:
  void post(std::function<void()> work) override { boost::asio::post(pool(), tracked(std::move(work))); }
  void postContinuation(std::function<void()> work) override {
    boost::asio::defer(pool(), tracked(std::move(work)));
  }
  bool isCurrent() const override { return pool().get_executor().running_in_this_thread(); }
};

class StrandExecutor final : public Executor {
 public:
  StrandExecutor() : strand_(boost::asio::make_strand(pool().get_executor())) {}
  void post(std::function<void()> work) override { boost::asio::post(strand_, tracked(std::move(work))); }
  void postContinuation(std::function<void()> work) override {
    boost::asio::defer(strand_, tracked(std::move(work)));
  }
  bool isCurrent() const override { return strand_.running_in_this_thread(); }

 private:
  boost::asio::strand<boost::asio::thread_pool::executor_type> strand_;
};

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

ExecutorRef makeStrand() { return std::make_shared<StrandExecutor>(); }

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
std::size_t pendingWorkCount() { return WorkTracker::shared().pending(); }
}  // namespace tarvix
