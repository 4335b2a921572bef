// `DebounceFunction<T>`: a debouncer built with its block, triggered with an argument each time.
// `call(value)` cancels the pending run and schedules `block(value)` after the quiet interval.
#pragma once

#include "Debounce/BoundBlock.h"
#include "Debounce/DebounceRunner.h"

namespace tarvix {

template <class T>
class DebounceFunction {
 public:
  using Block = std::function<Task<void>(T)>;

  /// `duration` in seconds; throws std::invalid_argument when it is negative or not finite.
  static std::shared_ptr<DebounceFunction> make(double duration, Block block) {
    return std::shared_ptr<DebounceFunction>(
        new DebounceFunction(DebounceRunner::make(duration), std::move(block)));
  }

  Task<void> call(T value) { return runner_->debounce(detail::bindArgument(block_, std::move(value))); }
  Task<void> cancel() { return runner_->cancel(); }
  Task<TaskHandle<void>> task() { return runner_->task(); }

 private:
  DebounceFunction(std::shared_ptr<DebounceRunner> runner, Block block)
      : runner_(std::move(runner)), block_(std::move(block)) {}

  const std::shared_ptr<DebounceRunner> runner_;
  const Block block_;
};

}  // namespace tarvix
