// `DebounceRunner`: runs a block only after a quiet interval. Every `debounce` cancels the block still
// waiting and starts a new wait, so of a burst of triggers only the last block runs, `duration`
// after it. The block runs on the shared pool, outside the actor; the wait is on the clock.
#pragma once

#include "Concurrency/Concurrency.h"

#include <functional>
#include <memory>

namespace tarvix {

class DebounceRunner final : public Actor {
 public:
  using Block = std::function<Task<void>()>;

  /// `duration` in seconds; throws std::invalid_argument when it is negative or not finite.
  static std::shared_ptr<DebounceRunner> make(double duration);

  /// Cancels the pending block and schedules `block`. Returns once scheduled, never waits for it.
  Task<void> debounce(Block block);
  /// Cancels the pending block. A block already running is asked to cancel, not stopped.
  Task<void> cancel();
  /// The task of the last trigger (empty before the first); it stays after the block has run.
  Task<TaskHandle<void>> task();

 private:
  explicit DebounceRunner(Clock::Duration duration) : duration_(duration) {}
  static Task<void> schedule(DebounceRunner* runner, Block block);
  static Task<void> cancelIsolated(DebounceRunner* runner);
  static Task<TaskHandle<void>> readTask(DebounceRunner* runner);

  const Clock::Duration duration_;
  TaskHandle<void> task_;
};

}  // namespace tarvix
