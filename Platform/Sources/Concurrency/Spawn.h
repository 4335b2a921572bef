// Starting tasks: `spawn` runs a task on an executor with a token of its own and returns a handle
// that cancels it and awaits (or, from a plain thread, waits for) its outcome. Dropping a handle
// does not cancel the task; a `TaskSet` cancels everything it holds when told or when it goes away.
#pragma once

#include "Concurrency/AsyncResult.h"
#include "Concurrency/Task.h"

#include <list>
#include <mutex>

namespace tarvix {

namespace detail {

// A coroutine that nobody awaits: it owns its context and frees itself at the end.
struct RootTask {
  struct promise_type : PromiseBase {
    TaskContext ownContext;
    RootTask get_return_object() noexcept {
      return RootTask{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
RootTask runRoot(std::shared_ptr<AsyncResultState<T>> result, Task<T> task) {
  using Stored = typename AsyncResultState<T>::Stored;
  std::optional<Stored> value;
  std::exception_ptr error;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      value.emplace();
    } else {
      value.emplace(co_await std::move(task));
    }
  } catch (...) {
    error = std::current_exception();
  }
  // The task's frame, with its parameters and locals, is gone before anyone learns the outcome.
  task = Task<T>();
  if (error) {
    result->setException(std::move(error));
  } else {
    result->setValue(std::move(*value));
  }
}

template <class T>
void startRoot(const ExecutorRef& executor, CancellationToken token,
               std::shared_ptr<AsyncResultState<T>> result, Task<T> task) {
  auto root = runRoot(std::move(result), std::move(task)).handle;
  root.promise().ownContext = TaskContext{std::move(token), executor};
  root.promise().context = &root.promise().ownContext;
  executor->post([root] { root.resume(); });
}

}  // namespace detail

template <class T = void>
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(CancellationToken token, std::shared_ptr<detail::AsyncResultState<T>> result)
      : token_(std::move(token)), result_(std::move(result)) {}

  explicit operator bool() const { return static_cast<bool>(result_); }
  void cancel() const {
    if (token_) token_->cancel();
  }
  bool isCancelled() const { return token_ && token_->isCancelled(); }
  bool isDone() const { return result_ && result_->isSet(); }
  const CancellationToken& token() const { return token_; }

  /// `co_await handle`: the task's value or exception. The awaiting task's own cancellation ends the
  /// wait at once (it does not cancel the awaited task).
  detail::AsyncResultAwaiter<T> operator co_await() const { return {result_, nullptr, {}}; }
  /// Blocks the calling thread until the task ends. Never call it on an executor's thread.
  T wait() const {
    if constexpr (std::is_void_v<T>) {
      result_->wait();
    } else {
      return result_->wait();
    }
  }

 private:
  CancellationToken token_;
  std::shared_ptr<detail::AsyncResultState<T>> result_;
};

/// Runs `task` on `executor`, detached from the caller: it gets a token of its own, which is a child
/// of `parent` when one is given (cancelling the parent then cancels it too).
template <class T>
TaskHandle<T> spawn(const ExecutorRef& executor, Task<T> task, const CancellationToken& parent = nullptr) {
  auto token = CancellationState::makeChild(parent);
  auto result = std::make_shared<detail::AsyncResultState<T>>();
  detail::startRoot(executor, token, result, std::move(task));
  return TaskHandle<T>(std::move(token), std::move(result));
}

class MainLoopTimeout : public std::runtime_error {
 public:
  MainLoopTimeout() : std::runtime_error("The task did not end in time on the main executor.") {}
};

/// Runs `task` on the main executor, driving it on the calling thread (the main thread: a test, a
/// command-line program) until the task ends, and returns its outcome. Throws MainLoopTimeout when it
/// has not ended after `timeout` of real time.
template <class T>
T runOnMainUntilDone(Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto handle = spawn<T>(MainExecutor::shared(), std::move(task));
  if (!MainExecutor::shared()->runUntil([&handle] { return handle.isDone(); }, timeout)) {
    handle.cancel();
    throw MainLoopTimeout();
  }
  return handle.wait();
}

/// Tasks kept together so that their owner can cancel them all when it starts over or stops.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet() { cancelAll(); }

  template <class T>
  TaskHandle<T> spawn(const ExecutorRef& executor, Task<T> task) {
    auto handle = tarvix::spawn(executor, std::move(task));
    std::lock_guard lock(mutex_);
    prune();
    entries_.push_back(Entry{handle.token(), [handle] { return handle.isDone(); }});
    return handle;
  }

  void cancelAll() {
    std::list<Entry> entries;
    {
      std::lock_guard lock(mutex_);
      entries.swap(entries_);
    }
    for (auto& entry : entries) entry.token->cancel();
  }

  /// Tasks held that have not ended.
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    std::size_t running = 0;
    for (auto& entry : entries_) running += entry.isDone() ? 0 : 1;
    return running;
  }

 private:
  struct Entry {
    CancellationToken token;
    std::function<bool()> isDone;
  };
  void prune() {
    entries_.remove_if([](const Entry& entry) { return entry.isDone(); });
  }
  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

}  // namespace tarvix
