// Sleeping and timeouts, always on a `Clock` (Clock::current() unless one is given).
#pragma once

#include "Concurrency/AsyncResult.h"
#include "Concurrency/Clock.h"
#include "Concurrency/Spawn.h"

namespace tarvix {

/// A wait or an operation ran past its time limit.
class OperationTimeoutError : public std::runtime_error {
 public:
  OperationTimeoutError() : std::runtime_error("The operation timed out.") {}
};

namespace detail {

struct SleepAwaiter {
  std::shared_ptr<Clock> clock;
  Clock::TimePoint deadline;
  std::shared_ptr<Waiter> waiter;
  Clock::TimerId timer = 0;
  CancellationRegistration registration;
  bool cancelledBeforeStart = false;

  bool await_ready() const noexcept { return false; }
  template <TaskAwarePromise P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    auto& context = *handle.promise().context;
    if (context.token && context.token->isCancelled()) {
      cancelledBeforeStart = true;
      return false;
    }
    auto pending = Waiter::make(handle, context.executor);
    waiter = pending;
    auto id = clock->schedule(deadline, [pending] { pending->fire(false); });
    timer = id;
    registration = Waiter::fireOnCancel(context.token, pending, [clock = clock, id] { clock->cancel(id); });
    pending->arm();  // from here on the frame may already be resumed elsewhere
    return true;
  }
  void await_resume() {
    registration.reset();
    if (cancelledBeforeStart || (waiter && waiter->cancelled)) throw CancellationError();
  }
};

}  // namespace detail

/// `co_await sleepFor(d)`: resumes after `d` on the clock; a cancellation ends it at once with
/// CancellationError.
inline detail::SleepAwaiter sleepFor(Clock::Duration duration, std::shared_ptr<Clock> clock = nullptr) {
  if (!clock) clock = Clock::current();
  auto deadline = clock->now() + duration;
  return detail::SleepAwaiter{std::move(clock), deadline, nullptr, 0, {}, false};
}

inline detail::SleepAwaiter sleepUntil(Clock::TimePoint deadline, std::shared_ptr<Clock> clock = nullptr) {
  if (!clock) clock = Clock::current();
  return detail::SleepAwaiter{std::move(clock), deadline, nullptr, 0, {}, false};
}

namespace detail {

// Starts `task` under `token` and a timer that fails `result` with OperationTimeoutError and cancels the
// task. Kept out of the coroutine below: g++ 12 mishandles lambdas that capture coroutine locals.
template <class T>
Clock::TimerId startTimedTask(const TaskContext& context, const std::shared_ptr<Clock>& clock,
                              Clock::Duration duration, const std::shared_ptr<AsyncResultState<T>>& result,
                              const CancellationToken& token, Task<T> task) {
  startRoot(context.executor, token, result, std::move(task));
  return clock->schedule(clock->now() + duration, [result, token] {
    if (result->setException(std::make_exception_ptr(OperationTimeoutError()))) token->cancel();
  });
}

template <class T>
Task<T> raceTimeout(Task<T> task, Clock::Duration duration, std::shared_ptr<Clock> clock) {
  auto& context = co_await currentContext();
  auto result = std::make_shared<AsyncResultState<T>>();
  auto token = CancellationState::makeChild(context.token);
  auto timer = startTimedTask(context, clock, duration, result, token, std::move(task));
  std::exception_ptr error;
  // A named awaiter: g++ 12 destroys a braced temporary awaiter twice inside a try block.
  AsyncResultAwaiter<T> outcome{result, nullptr, {}};
  try {
    co_await outcome;
  } catch (...) {
    error = std::current_exception();
  }
  clock->cancel(timer);
  if (error) {
    token->cancel();  // the caller was cancelled, or the task failed: nothing of it goes on
    std::rethrow_exception(error);
  }
  if constexpr (!std::is_void_v<T>) co_return result->result();
}

}  // namespace detail

/// Runs `task` (with a child of the running task's token) and ends with OperationTimeoutError when it has not
/// finished after `duration`; the task is then cancelled. The caller's cancellation ends it at once.
template <class T>
Task<T> withTimeout(Clock::Duration duration, Task<T> task, std::shared_ptr<Clock> clock = nullptr) {
  if (!clock) clock = Clock::current();
  return detail::raceTimeout(std::move(task), duration, std::move(clock));
}

}  // namespace tarvix
