// `Task<T>`: the coroutine type of every asynchronous function.
//
// A task is lazy: it starts when awaited (or spawned, see Spawn.h) and resumes its awaiter when done,
// passing on its value or exception. Awaiting a task runs it within the awaiter's context: the same
// cancellation token and the same executor. Inside a task:
//
//   co_await checkCancellation();          // throws CancellationError when the task was cancelled
//   co_await switchTo(executor);           // the rest of the task runs on `executor`
//   co_await runOn(actor.executor(), f()); // enters an actor: `f()` runs there, we resume here after
//   co_await sleepFor(2s);                 // on Clock::current(); a cancellation ends it at once
//
// Entering an actor is always `runOn(executor, task)`: the callee runs on the actor's executor with the
// caller's token, and the caller resumes on its own executor with the callee's value or exception.
//
// g++ 12: coroutine lambdas capture nothing (pass what they need as parameters), no `co_await` inside
// a conditional expression, and inside a try block await a named awaiter rather than a braced
// temporary (g++ 12 destroys such a temporary twice).
#pragma once

#include "Concurrency/Cancellation.h"
#include "Concurrency/Executor.h"

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace tarvix {

/// What a running task carries: its cancellation token and the executor it runs on.
struct TaskContext {
  CancellationToken token;
  ExecutorRef executor;
};

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
  TaskContext* context = nullptr;
  std::coroutine_handle<> continuation;
  // When set, the continuation is posted to this executor instead of being resumed inline.
  ExecutorRef continuationExecutor;
  std::exception_ptr exception;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> handle) noexcept {
      auto& promise = handle.promise();
      auto continuation = promise.continuation;
      if (auto executor = std::move(promise.continuationExecutor)) {
        // Nothing of this frame may be touched after the post: the awaiter may destroy it at once.
        executor->postContinuation([continuation] { continuation.resume(); });
        return std::noop_coroutine();
      }
      return continuation ? continuation : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { exception = std::current_exception(); }
};

template <class T>
struct TaskPromise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <class U>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
  T take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (exception) std::rethrow_exception(exception);
  }
};

template <class P>
concept TaskAwarePromise = std::is_base_of_v<PromiseBase, P>;

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;
  using value_type = T;

  Task() = default;
  explicit Task(Handle handle) : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  bool valid() const { return static_cast<bool>(handle_); }

  struct Awaiter {
    Handle handle;
    bool await_ready() const noexcept { return false; }
    template <detail::TaskAwarePromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiting) noexcept {
      handle.promise().context = awaiting.promise().context;
      handle.promise().continuation = awaiting;
      return handle;
    }
    T await_resume() { return handle.promise().take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{handle_}; }

  /// For the layer's own spawn and hop machinery.
  Handle handle() const noexcept { return handle_; }

 private:
  Handle handle_;
};

namespace detail {
template <class T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}
}  // namespace detail

// MARK: Awaitables that read the running task's context

/// `co_await currentContext()`: the running task's context (never null inside a task).
struct CurrentContextAwaiter {
  TaskContext* context = nullptr;
  bool await_ready() const noexcept { return false; }
  template <detail::TaskAwarePromise P>
  bool await_suspend(std::coroutine_handle<P> handle) noexcept {
    context = handle.promise().context;
    return false;
  }
  TaskContext& await_resume() const noexcept { return *context; }
};
inline CurrentContextAwaiter currentContext() {
  return {};
}

/// `co_await checkCancellation()`: throws `CancellationError` when the running task was cancelled.
struct CheckCancellationAwaiter : CurrentContextAwaiter {
  void await_resume() const {
    if (context->token && context->token->isCancelled()) throw CancellationError();
  }
};
inline CheckCancellationAwaiter checkCancellation() {
  return {};
}

/// `co_await isCancelled()`: whether the running task was cancelled, without throwing.
struct IsCancelledAwaiter : CurrentContextAwaiter {
  bool await_resume() const noexcept { return context->token && context->token->isCancelled(); }
};
inline IsCancelledAwaiter isCancelled() {
  return {};
}

/// `co_await switchTo(executor)`: the rest of the running task runs on `executor`.
struct SwitchToAwaiter {
  ExecutorRef executor;
  bool await_ready() const noexcept { return false; }
  template <detail::TaskAwarePromise P>
  void await_suspend(std::coroutine_handle<P> handle) {
    handle.promise().context->executor = executor;
    executor->postContinuation([handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}
};
inline SwitchToAwaiter switchTo(ExecutorRef executor) {
  return {std::move(executor)};
}

/// `co_await yieldNow()`: lets other work on the same executor run first.
struct YieldAwaiter {
  bool await_ready() const noexcept { return false; }
  template <detail::TaskAwarePromise P>
  void await_suspend(std::coroutine_handle<P> handle) {
    handle.promise().context->executor->post([handle] { handle.resume(); });
  }
  void await_resume() const noexcept {}
};
inline YieldAwaiter yieldNow() {
  return {};
}

/// `co_await runOn(executor, task)`: runs `task` on `executor` with the caller's cancellation token,
/// then resumes the caller on the caller's executor. This is how a caller enters an actor.
template <class T>
struct RunOnAwaiter {
  ExecutorRef executor;
  Task<T> task;
  TaskContext calleeContext;

  bool await_ready() const noexcept { return false; }
  template <detail::TaskAwarePromise P>
  void await_suspend(std::coroutine_handle<P> awaiting) {
    auto& caller = *awaiting.promise().context;
    calleeContext = TaskContext{caller.token, executor};
    auto handle = task.handle();
    auto& promise = handle.promise();
    promise.context = &calleeContext;
    promise.continuation = awaiting;
    promise.continuationExecutor = caller.executor;
    executor->postContinuation([handle] { handle.resume(); });
  }
  T await_resume() { return task.handle().promise().take(); }
};
template <class T>
RunOnAwaiter<T> runOn(ExecutorRef executor, Task<T> task) {
  return RunOnAwaiter<T>{std::move(executor), std::move(task), {}};
}

/// The object-owned actor: state touched only on `executor()`; callers enter it with `runOn`.
class Actor {
 public:
  explicit Actor(ExecutorRef executor = makeStrand()) : executor_(std::move(executor)) {}
  virtual ~Actor() = default;
  const ExecutorRef& executor() const { return executor_; }
  bool isIsolated() const { return executor_->isCurrent(); }

 private:
  ExecutorRef executor_;
};

}  // namespace tarvix
