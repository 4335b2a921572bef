// `Published<T>`: a value that tells its subscribers about itself. A subscriber gets the current value
// first and then every change, in order, on the executor it names; it stops getting them when its
// token is dropped. Setting the value fires the owning object's `ObjectWillChange` first.
#pragma once

#include "Observation/Subject.h"

namespace tarvix {

template <class T>
class Published {
 public:
  explicit Published(T initial = T{}, ObjectWillChange* willChange = nullptr)
      : value_(std::move(initial)),
        willChange_(willChange),
        subscribers_(std::make_shared<detail::SubscriberList<T>>()) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  /// The latest value, from any thread.
  T get() const {
    std::lock_guard lock(subscribers_->mutex());
    return value_;
  }
  T operator*() const { return get(); }

  /// Stores `value` and hands it to every subscriber.
  void set(T value) {
    if (willChange_) willChange_->send(WillChange{});
    subscribers_->send(value, [&] { value_ = value; });
  }
  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  /// `handler` runs on `executor` (a serial one keeps the order) with the current value, then with
  /// every value set from now on, until the returned token is dropped.
  [[nodiscard]] Subscription subscribe(ExecutorRef executor, std::function<void(const T&)> handler) {
    return subscribers_->add(std::move(executor), std::move(handler), [this] { return &value_; });
  }
  /// The current value and every later one as an unbounded stream, finished when this value goes away.
  ChannelReceiver<T> values() {
    return detail::streamValues(subscribers_, [this] { return &value_; });
  }
  std::size_t subscriberCount() const { return subscribers_->count(); }

 private:
  T value_;
  ObjectWillChange* willChange_;
  std::shared_ptr<detail::SubscriberList<T>> subscribers_;
};

}  // namespace tarvix
