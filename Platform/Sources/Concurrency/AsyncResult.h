// A value or error that arrives once, awaited by tasks and waited for by threads.
// It is what bridges callbacks (bus replies, HTTP transfers, child processes) into tasks:
// the callback side calls `Promise::setValue`, the task side `co_await future`.
#pragma once

#include "Concurrency/Task.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace tarvix {

class BrokenPromiseError : public std::runtime_error {
 public:
  BrokenPromiseError() : std::runtime_error("The result was abandoned before it was set.") {}
};

namespace detail {

// One suspended task waiting for something; resumed once, by whichever comes first: the event or
// the waiter's cancellation.
//
// The resume is gated: it is posted only after both the first `fire` and the awaiter's `arm()` (the
// last step of its await_suspend) have happened. Otherwise an event on another thread could resume,
// and destroy, the coroutine frame while await_suspend is still storing into it.
struct Waiter {
  std::coroutine_handle<> handle;
  ExecutorRef executor;
  std::atomic<bool> fired{false};
  std::atomic<int> gate{2};
  bool cancelled = false;
  bool asContinuation = false;

  /// Returns whether this call was the first, the one that decides how the wait ended. With
  /// `continuation`, the resumption is queued as a continuation of the firing thread's work.
  bool fire(bool byCancellation, bool continuation = false) {
    if (fired.exchange(true, std::memory_order_acq_rel)) return false;
    cancelled = byCancellation;
    asContinuation = continuation;
    release();
    return true;
  }
  /// Called once by the awaiter when it may be resumed; touches nothing of the frame afterwards.
  void arm() { release(); }

  static std::shared_ptr<Waiter> make(std::coroutine_handle<> handle, ExecutorRef executor) {
    auto waiter = std::make_shared<Waiter>();
    waiter->handle = handle;
    waiter->executor = std::move(executor);
    return waiter;
  }

  /// Fires `waiter` by cancellation when `token` is cancelled, then runs `onCancelled` if that ended
  /// the wait. Without a token nothing is registered.
  static CancellationRegistration fireOnCancel(const CancellationToken& token,
                                               const std::shared_ptr<Waiter>& waiter,
                                               std::function<void()> onCancelled = {}) {
    if (!token) return {};
    std::weak_ptr<Waiter> weak = waiter;
    return token->onCancel([weak, onCancelled = std::move(onCancelled)] {
      auto strong = weak.lock();
      if (strong && strong->fire(true) && onCancelled) onCancelled();
    });
  }

 private:
  void release() {
    if (gate.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    auto h = handle;
    std::function<void()> resume = [h] { h.resume(); };
    deliver(executor, std::move(resume), asContinuation);
  }
};

template <class T>
class AsyncResultState {
 public:
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  AsyncResultState() = default;
  explicit AsyncResultState(bool resumesAsContinuation) : resumesAsContinuation_(resumesAsContinuation) {}

  bool isSet() const {
    std::lock_guard lock(mutex_);
    return set_;
  }

  /// Stores the outcome and wakes every waiter. Later calls are ignored; returns whether this one counted.
  bool setValue(Stored value) { return complete(std::move(value), nullptr); }
  bool setException(std::exception_ptr error) { return complete(std::nullopt, std::move(error)); }

  /// Registers a waiter, unless the outcome is already there (then returns false).
  bool addWaiter(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (set_) return false;
    waiters_.push_back(waiter);
    return true;
  }

  /// The outcome: a copy when the value can be copied (several may wait), moved out otherwise.
  Stored result() {
    std::lock_guard lock(mutex_);
    if (error_) std::rethrow_exception(error_);
    if constexpr (std::is_copy_constructible_v<Stored>) {
      return *value_;
    } else {
      return std::move(*value_);
    }
  }

  /// Blocks the calling thread until the outcome is there. Never call it on an executor's thread.
  Stored wait() {
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return set_; });
    }
    return result();
  }

 private:
  bool complete(std::optional<Stored> value, std::exception_ptr error) {
    std::vector<std::shared_ptr<Waiter>> waiters;
    {
      std::lock_guard lock(mutex_);
      if (set_) return false;
      set_ = true;
      value_ = std::move(value);
      error_ = std::move(error);
      waiters.swap(waiters_);
    }
    ready_.notify_all();
    for (auto& waiter : waiters) waiter->fire(false, resumesAsContinuation_);
    return true;
  }

  const bool resumesAsContinuation_ = false;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  bool set_ = false;
  std::optional<Stored> value_;
  std::exception_ptr error_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

// Awaits an AsyncResultState from a task; the waiting task's cancellation ends the wait at once with
// CancellationError (the result itself stays for others).
template <class T>
struct AsyncResultAwaiter {
  std::shared_ptr<AsyncResultState<T>> state;
  std::shared_ptr<Waiter> waiter;
  CancellationRegistration registration;

  bool await_ready() const { return state->isSet(); }
  template <TaskAwarePromise P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    auto& context = *handle.promise().context;
    auto pending = Waiter::make(handle, context.executor);
    waiter = pending;
    if (!state->addWaiter(pending)) return false;
    registration = Waiter::fireOnCancel(context.token, pending);
    pending->arm();  // from here on the frame may already be resumed elsewhere
    return true;
  }
  T await_resume() {
    registration.reset();
    if (waiter && waiter->cancelled) throw CancellationError();
    if constexpr (std::is_void_v<T>) {
      state->result();
    } else {
      return state->result();
    }
  }
};

}  // namespace detail

template <class T>
class Future;

/// How a promise's waiters resume once it is set.
enum class Resumption {
  /// Posted to their executors, as any other work.
  posted,
  /// Queued as continuations of the work that sets the promise (Executor::postContinuation): for a
  /// promise set as the last step of a work item on the pool, so that the waiter runs next on the
  /// same thread instead of waking another one. The setter must not wait for the waiter afterwards.
  asContinuation,
};

/// The producing side: set once from any thread. Dropping it unset breaks the promise.
template <class T = void>
class Promise {
 public:
  Promise() : Promise(Resumption::posted) {}
  explicit Promise(Resumption resumption)
      : state_(std::make_shared<detail::AsyncResultState<T>>(resumption == Resumption::asContinuation)) {}
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    abandon();
    state_ = std::move(other.state_);
    return *this;
  }
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  ~Promise() { abandon(); }

  Future<T> future() const;

  template <class U = T>
  requires(!std::is_void_v<U>) bool setValue(U value) { return state_->setValue(std::move(value)); }
  template <class U = T>
  requires std::is_void_v<U>
  bool setValue() { return state_->setValue({}); }
  bool setException(std::exception_ptr error) { return state_->setException(std::move(error)); }

 private:
  void abandon() {
    if (state_) state_->setException(std::make_exception_ptr(BrokenPromiseError()));
  }
  std::shared_ptr<detail::AsyncResultState<T>> state_;
};

/// The consuming side: awaitable from tasks, or waited for from a plain thread.
template <class T = void>
class Future {
 public:
  explicit Future(std::shared_ptr<detail::AsyncResultState<T>> state) : state_(std::move(state)) {}
  bool isReady() const { return state_->isSet(); }
  detail::AsyncResultAwaiter<T> operator co_await() const { return {state_, nullptr, {}}; }
  T wait() const {
    if constexpr (std::is_void_v<T>) {
      state_->wait();
    } else {
      return state_->wait();
    }
  }

 private:
  std::shared_ptr<detail::AsyncResultState<T>> state_;
};

template <class T>
Future<T> Promise<T>::future() const {
  return Future<T>(state_);
}

}  // namespace tarvix
