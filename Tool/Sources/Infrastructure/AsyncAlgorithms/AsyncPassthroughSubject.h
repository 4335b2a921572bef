// `AsyncPassthroughSubject<T>`: an actor that fans every value sent to it out to any number of
// unbounded streams. It keeps no current value and replays nothing: a stream sees what is sent after
// its registration has run on the actor.
//
//   auto subject = AsyncPassthroughSubject<Event>::make();
//   auto events = subject->makeStream();      // registers later, on the actor
//   subject->send(event);                     // delivered later, on the actor
//   while (auto event = co_await events.next()) { ... }
//
// A stream whose consumer stops stays listed (values sent to it are discarded by the stream); only
// `finish()` and the release of the subject end and forget the streams.
#pragma once

#include "Concurrency/Concurrency.h"

#include <memory>
#include <vector>

namespace tarvix {

template <class T>
class AsyncPassthroughSubject final : public Actor,
                                      public std::enable_shared_from_this<AsyncPassthroughSubject<T>> {
 public:
  /// Registration holds the subject weakly, so subjects live in shared pointers.
  static std::shared_ptr<AsyncPassthroughSubject> make() {
    return std::shared_ptr<AsyncPassthroughSubject>(new AsyncPassthroughSubject());
  }
  AsyncPassthroughSubject(const AsyncPassthroughSubject&) = delete;
  AsyncPassthroughSubject& operator=(const AsyncPassthroughSubject&) = delete;

  ~AsyncPassthroughSubject() override {
    // Nobody else can reach `tasks_` any more: every task that touches it holds the subject.
    for (auto& continuation : tasks_) continuation.finish();
  }

  /// A new stream, returned at once; it is registered by a task on the actor.
  ChannelReceiver<T> makeStream() {
    auto [continuation, stream] = makeChannel<T>();
    auto registration = spawn(executor(), registerContinuation(this->weak_from_this(), continuation));
    continuation.setOnTermination([registration](ChannelTermination) { registration.cancel(); });
    return std::move(stream);
  }

  /// Hands `value` to every registered stream, later, in a task of its own.
  void send(T value) { spawn(executor(), deliver(this->shared_from_this(), std::move(value))); }

  /// Ends every registered stream, later, and forgets them. The subject stays usable.
  void finish() { spawn(executor(), finishAll(this->shared_from_this())); }

  /// The registered continuations, one per stream made and registered, in registration order.
  Task<std::vector<ChannelSender<T>>> tasks() {
    co_return co_await runOn(executor(), readTasks(this->shared_from_this()));
  }

 private:
  AsyncPassthroughSubject() = default;

  // Each of these runs on the actor: it is spawned on, or entered through, the actor's executor.
  static Task<void> registerContinuation(std::weak_ptr<AsyncPassthroughSubject> weak,
                                         ChannelSender<T> continuation) {
    if (auto subject = weak.lock()) subject->tasks_.push_back(std::move(continuation));
    co_return;
  }
  static Task<void> deliver(std::shared_ptr<AsyncPassthroughSubject> subject, T value) {
    for (auto& continuation : subject->tasks_) continuation.send(value);
    co_return;
  }
  static Task<void> finishAll(std::shared_ptr<AsyncPassthroughSubject> subject) {
    auto taken = std::exchange(subject->tasks_, {});
    for (auto& continuation : taken) continuation.finish();
    co_return;
  }
  static Task<std::vector<ChannelSender<T>>> readTasks(std::shared_ptr<AsyncPassthroughSubject> subject) {
    co_return subject->tasks_;
  }

  std::vector<ChannelSender<T>> tasks_;
};

}  // namespace tarvix
