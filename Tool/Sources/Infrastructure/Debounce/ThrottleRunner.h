// `ThrottleRunner`: runs at most one block at a time and spaces runs apart. A trigger that comes
// while a run is pending or running is dropped, never queued; the first trigger after a quiet period
// runs at once; one that comes less than `duration` after the last run finished waits the whole
// `duration` first (not the rest of it). Blocks run on the shared pool, outside the actor.
#pragma once

#include "Concurrency/Concurrency.h"

#include <functional>
#include <memory>

namespace tarvix {

class ThrottleRunner final : public Actor, public std::enable_shared_from_this<ThrottleRunner> {
 public:
  using Block = std::function<Task<void>()>;
  using Now = std::function<Clock::WallTime()>;

  /// `duration` in seconds; throws std::invalid_argument when it is negative or not finite.
  static std::shared_ptr<ThrottleRunner> make(double duration);

  /// Starts `block` unless a run is pending or running. Returns at once, never waits for the block.
  Task<void> throttle(Block block);

  /// When the last run finished; the 1970 epoch before the first.
  Task<Clock::WallTime> lastFinishTime();
  /// Replaces the source of the current date (by default the wall time of `Clock::current()`).
  Task<void> setNow(Now now);
  /// The task of the run that is pending or running; empty while idle.
  Task<TaskHandle<void>> task();

 private:
  explicit ThrottleRunner(Clock::Duration duration) : duration_(duration) {}
  static Task<void> schedule(std::shared_ptr<ThrottleRunner> runner, Block block);
  static Task<void> run(std::weak_ptr<ThrottleRunner> weak, Block block, bool waitFirst);
  static Task<void> endRun(std::shared_ptr<ThrottleRunner> runner);
  static Task<Clock::WallTime> readLastFinishTime(std::shared_ptr<ThrottleRunner> runner);
  static Task<void> replaceNow(std::shared_ptr<ThrottleRunner> runner, Now now);
  static Task<TaskHandle<void>> readTask(std::shared_ptr<ThrottleRunner> runner);

  const Clock::Duration duration_;
  Clock::WallTime lastFinishTime_{};
  Now now_ = [] { return Clock::current()->wallNow(); };
  TaskHandle<void> task_;
};

}  // namespace tarvix
