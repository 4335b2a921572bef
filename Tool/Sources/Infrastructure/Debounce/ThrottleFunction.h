// `ThrottleFunction<T>`: a throttler built with its block, triggered with an argument each time.
// `call(value)` starts `block(value)` unless a run is pending or running (then the value is dropped).
#pragma once

#include "Debounce/BoundBlock.h"
#include "Debounce/ThrottleRunner.h"

namespace tarvix {

template <class T>
class ThrottleFunction {
 public:
  using Block = std::function<Task<void>(T)>;

  /// `duration` in seconds; throws std::invalid_argument when it is negative or not finite.
  static std::shared_ptr<ThrottleFunction> make(double duration, Block block) {
    return std::shared_ptr<ThrottleFunction>(
        new ThrottleFunction(ThrottleRunner::make(duration), std::move(block)));
  }

  Task<void> call(T value) { return runner_->throttle(detail::bindArgument(block_, std::move(value))); }
  Task<Clock::WallTime> lastFinishTime() { return runner_->lastFinishTime(); }
  Task<void> setNow(ThrottleRunner::Now now) { return runner_->setNow(std::move(now)); }
  Task<TaskHandle<void>> task() { return runner_->task(); }

 private:
  ThrottleFunction(std::shared_ptr<ThrottleRunner> runner, Block block)
      : runner_(std::move(runner)), block_(std::move(block)) {}

  const std::shared_ptr<ThrottleRunner> runner_;
  const Block block_;
};

}  // namespace tarvix
