// An unbounded channel: what an AsyncStream is. Any number of senders, one receiver.
//
//   auto [sender, receiver] = makeChannel<int>();
//   sender.send(1);                      // false once the receiver is gone
//   while (auto value = co_await receiver.next()) { ... }   // nullopt once finished
//
// The producer learns that the consumer ended (the receiver was dropped or cancelled) from
// `send` returning false and from the termination handler.
#pragma once

#include "Concurrency/AsyncResult.h"

#include <deque>
#include <functional>
#include <optional>

namespace tarvix {

enum class ChannelTermination { finished, cancelled };

namespace detail {

template <class T>
class ChannelState {
 public:
  bool send(T value) {
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      buffer_.push_back(std::move(value));
      waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter->fire(false);
    return true;
  }

  void finish() { terminate(ChannelTermination::finished); }
  void cancel() { terminate(ChannelTermination::cancelled); }

  bool isTerminated() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  void setOnTermination(std::function<void(ChannelTermination)> handler) {
    std::optional<ChannelTermination> already;
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        already = termination_;
      } else {
        onTermination_ = std::move(handler);
      }
    }
    if (already && handler) handler(*already);
  }

  // Takes a buffered value, or registers the waiter (returns nullopt and sets `registered`).
  std::optional<T> take(const std::shared_ptr<Waiter>& waiter, bool& registered) {
    std::lock_guard lock(mutex_);
    registered = false;
    if (!buffer_.empty()) {
      T value = std::move(buffer_.front());
      buffer_.pop_front();
      return value;
    }
    if (closed_) return std::nullopt;
    waiter_ = waiter;
    registered = true;
    return std::nullopt;
  }

  void dropWaiter(const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex_);
    if (waiter_ == waiter) waiter_.reset();
  }

 private:
  void terminate(ChannelTermination reason) {
    std::function<void(ChannelTermination)> handler;
    std::shared_ptr<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      termination_ = reason;
      if (reason == ChannelTermination::cancelled) buffer_.clear();
      handler = std::move(onTermination_);
      waiter = std::exchange(waiter_, nullptr);
    }
    if (waiter) waiter->fire(false);
    if (handler) handler(reason);
  }

  mutable std::mutex mutex_;
  std::deque<T> buffer_;
  bool closed_ = false;
  ChannelTermination termination_ = ChannelTermination::finished;
  std::shared_ptr<Waiter> waiter_;
  std::function<void(ChannelTermination)> onTermination_;
};

template <class T>
struct ChannelNextAwaiter {
  std::shared_ptr<ChannelState<T>> state;
  std::optional<T> value;
  std::shared_ptr<Waiter> waiter;
  CancellationRegistration registration;

  bool await_ready() const noexcept { return false; }
  template <TaskAwarePromise P>
  bool await_suspend(std::coroutine_handle<P> handle) {
    auto& context = *handle.promise().context;
    if (context.token && context.token->isCancelled()) return false;
    auto pending = Waiter::make(handle, context.executor);
    waiter = pending;
    bool registered = false;
    value = state->take(pending, registered);
    if (!registered) return false;
    registration = Waiter::fireOnCancel(context.token, pending);
    pending->arm();  // from here on the frame may already be resumed elsewhere
    return true;
  }
  // Resumed without a value: either the channel has one now, it ended, or the waiter was cancelled.
  std::optional<T> await_resume() {
    registration.reset();
    if (value) return std::move(value);
    if (!waiter || waiter->cancelled) {
      if (waiter) state->dropWaiter(waiter);
      throw CancellationError();
    }
    bool registered = false;
    auto next = state->take(nullptr, registered);
    if (registered) state->dropWaiter(nullptr);
    return next;
  }
};

}  // namespace detail

template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  /// Buffers `value` for the receiver; false (and nothing kept) once the channel has ended.
  bool send(T value) const { return state_ && state_->send(std::move(value)); }
  /// Ends the channel: the receiver gets what is buffered, then nullopt.
  void finish() const {
    if (state_) state_->finish();
  }
  bool isTerminated() const { return !state_ || state_->isTerminated(); }
  /// Called once when the channel ends, by `finish()` or by the receiver going away.
  void setOnTermination(std::function<void(ChannelTermination)> handler) const {
    if (state_) state_->setOnTermination(std::move(handler));
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ChannelReceiver& operator=(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { cancel(); }

  /// The next value in arrival order, or nullopt once the channel finished. The awaiting task's
  /// cancellation ends the wait with CancellationError; buffered values stay.
  detail::ChannelNextAwaiter<T> next() { return {state_, std::nullopt, nullptr, {}}; }
  /// Ends the consumer side: senders are told, buffered values are dropped.
  void cancel() {
    if (state_) state_->cancel();
  }
  bool valid() const { return static_cast<bool>(state_); }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> makeChannel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

}  // namespace tarvix
