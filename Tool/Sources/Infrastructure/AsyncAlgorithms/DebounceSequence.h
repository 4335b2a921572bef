// `debounce(stream, interval)`: a stream that passes a value only once `interval` has gone by on the
// clock without a newer one, so a burst yields its last value, `interval` after it. When the input
// finishes, a value still waiting is passed at once and the output finishes after it. Dropping the
// output stops reading the input.
#pragma once

#include "AsyncAlgorithms/StreamReading.h"
#include "Concurrency/Concurrency.h"

#include <memory>
#include <optional>

namespace tarvix {

namespace detail {

// The pending value and its timer, touched only on `strand`: the reading task runs there and the
// timer posts there.
template <class T>
struct DebounceState : std::enable_shared_from_this<DebounceState<T>> {
  DebounceState(ChannelSender<T> output, Clock::Duration interval, std::shared_ptr<Clock> clock)
      : output(std::move(output)), interval(interval), clock(std::move(clock)) {}

  void accept(T value) {
    stopTimer();
    pending = std::move(value);
    std::uint64_t due = ++generation;
    std::weak_ptr<DebounceState> weak = this->shared_from_this();
    timer = clock->schedule(clock->now() + interval, [weak, due] {
      auto state = weak.lock();
      if (!state) return;
      state->strand->post([state, due] { state->fire(due); });
    });
  }

  void fire(std::uint64_t due) {
    if (due != generation || !pending) return;
    timer.reset();
    output.send(std::move(*std::exchange(pending, std::nullopt)));
  }

  void flushAndFinish() {
    stopTimer();
    if (pending) output.send(std::move(*std::exchange(pending, std::nullopt)));
    output.finish();
  }

  void stopTimer() {
    if (timer) clock->cancel(*timer);
    timer.reset();
  }

  ChannelSender<T> output;
  Clock::Duration interval;
  std::shared_ptr<Clock> clock;
  ExecutorRef strand = makeStrand();
  std::optional<T> pending;
  std::optional<Clock::TimerId> timer;
  std::uint64_t generation = 0;
};

template <class T>
Task<void> pumpDebounced(std::shared_ptr<DebounceState<T>> state, ChannelReceiver<T> input) {
  bool cancelled = false;
  while (auto value = co_await nextUnlessCancelled(input, cancelled)) state->accept(std::move(*value));
  if (cancelled) {
    state->stopTimer();  // the output's consumer went away
    co_return;
  }
  state->flushAndFinish();
}

}  // namespace detail

template <class T>
ChannelReceiver<T> debounce(ChannelReceiver<T> input, Clock::Duration interval,
                            std::shared_ptr<Clock> clock = nullptr) {
  if (!clock) clock = Clock::current();
  auto [output, stream] = makeChannel<T>();
  auto state = std::make_shared<detail::DebounceState<T>>(output, interval, std::move(clock));
  auto pump = spawn(state->strand, detail::pumpDebounced(state, std::move(input)));
  output.setOnTermination([pump](ChannelTermination) { pump.cancel(); });
  return std::move(stream);
}

}  // namespace tarvix
