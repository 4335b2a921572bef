// `PassthroughSubject<T>`: hands every value sent to each subscriber, on the executor the subscriber
// named, in the order sent. `ObjectWillChange` is the subject an observable object fires before any
// of its published values changes.
#pragma once

#include "Concurrency/Channel.h"
#include "Concurrency/Executor.h"
#include "Observation/Subscription.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tarvix {

namespace detail {

// The subscribers of a subject or a published value. Deliveries are posted to each subscriber's
// executor under the lock, so that two values sent one after the other arrive in that order.
template <class T>
class SubscriberList : public std::enable_shared_from_this<SubscriberList<T>> {
 public:
  using Handler = std::function<void(const T&)>;

  // An entry without an executor is a sink run inline under the lock (a channel's send); `onEnd`
  // runs when the list goes away with the entry still in it.
  struct Entry {
    std::uint64_t id;
    ExecutorRef executor;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<std::atomic<bool>> alive;
    std::function<void()> onEnd;
  };

  ~SubscriberList() {
    for (auto& entry : entries_) {
      if (entry.onEnd) entry.onEnd();
    }
  }

  // `first()` runs under the lock and names the value to deliver at once (nullptr for none), so that
  // no value sent meanwhile can be missed or doubled.
  template <class First>
  Subscription add(ExecutorRef executor, Handler handler, First&& first, std::function<void()> onEnd = {}) {
    auto entry = Entry{0, std::move(executor), std::make_shared<Handler>(std::move(handler)),
                       std::make_shared<std::atomic<bool>>(true), std::move(onEnd)};
    {
      std::lock_guard lock(mutex_);
      entry.id = nextId_++;
      if (const T* value = first()) deliver(entry, *value);
      entries_.push_back(entry);
    }
    std::weak_ptr<SubscriberList> weak = this->shared_from_this();
    return Subscription([weak, id = entry.id, alive = entry.alive] {
      alive->store(false);
      if (auto list = weak.lock()) list->remove(id);
    });
  }

  // Runs `update` and delivers `value` under one lock: no subscriber can slip in between.
  template <class Update>
  void send(const T& value, Update&& update) {
    std::lock_guard lock(mutex_);
    update();
    for (auto& entry : entries_) deliver(entry, value);
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  std::mutex& mutex() const { return mutex_; }

 private:
  static void deliver(const Entry& entry, const T& value) {
    if (!entry.executor) {
      (*entry.handler)(value);
      return;
    }
    entry.executor->post([handler = entry.handler, alive = entry.alive, value] {
      if (alive->load()) (*handler)(value);
    });
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [id](const Entry& entry) { return entry.id == id; });
  }

  mutable std::mutex mutex_;
  std::uint64_t nextId_ = 1;
  std::vector<Entry> entries_;
};

template <class T, class First>
ChannelReceiver<T> streamValues(const std::shared_ptr<SubscriberList<T>>& list, First&& first) {
  auto [sender, receiver] = makeChannel<T>();
  auto subscription = std::make_shared<Subscription>();
  *subscription = list->add(
      nullptr, [sender = sender](const T& value) { sender.send(value); }, std::forward<First>(first),
      [sender = sender] { sender.finish(); });
  sender.setOnTermination([subscription](ChannelTermination) { subscription->reset(); });
  return std::move(receiver);
}

}  // namespace detail

template <class T>
class PassthroughSubject {
 public:
  PassthroughSubject() : subscribers_(std::make_shared<detail::SubscriberList<T>>()) {}
  PassthroughSubject(const PassthroughSubject&) = delete;
  PassthroughSubject& operator=(const PassthroughSubject&) = delete;

  void send(const T& value) {
    subscribers_->send(value, [] {});
  }
  /// `handler` runs on `executor` (a serial one keeps the order) for every value sent from now on.
  [[nodiscard]] Subscription subscribe(ExecutorRef executor, std::function<void(const T&)> handler) {
    return subscribers_->add(std::move(executor), std::move(handler),
                             [] { return static_cast<const T*>(nullptr); });
  }
  /// The values sent from now on as an unbounded stream, in order. It finishes when the subject goes
  /// away; the subscription ends when the receiver does.
  ChannelReceiver<T> values() {
    return detail::streamValues(subscribers_, [] { return static_cast<const T*>(nullptr); });
  }
  std::size_t subscriberCount() const { return subscribers_->count(); }

 private:
  std::shared_ptr<detail::SubscriberList<T>> subscribers_;
};

/// Fired before any published value of an observable object changes.
struct WillChange {};
using ObjectWillChange = PassthroughSubject<WillChange>;

}  // namespace tarvix
