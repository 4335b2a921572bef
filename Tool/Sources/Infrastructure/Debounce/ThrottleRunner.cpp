// The throttler: acceptance of a trigger, the optional first wait, and the end of a run.
#include "Debounce/ThrottleRunner.h"

#include "Debounce/CoalescingDuration.h"

namespace tarvix {
std::shared_ptr<ThrottleRunner> ThrottleRunner::make(double duration) {
  return std::shared_ptr<ThrottleRunner>(new ThrottleRunner(coalescingDuration(duration)));
}

Task<void> ThrottleRunner::throttle(Block block) {
  co_await runOn(executor(), schedule(shared_from_this(), std::move(block)));
}

Task<Clock::WallTime> ThrottleRunner::lastFinishTime() {
  co_return co_await runOn(executor(), readLastFinishTime(shared_from_this()));
}

Task<void> ThrottleRunner::setNow(Now now) {
  co_await runOn(executor(), replaceNow(shared_from_this(), std::move(now)));
}

Task<TaskHandle<void>> ThrottleRunner::task() {
  co_return co_await runOn(executor(), readTask(shared_from_this()));
}

Task<Clock::WallTime> ThrottleRunner::readLastFinishTime(std::shared_ptr<ThrottleRunner> runner) {
  co_return runner->lastFinishTime_;
}

Task<void> ThrottleRunner::replaceNow(std::shared_ptr<ThrottleRunner> runner, Now now) {
  runner->now_ = std::move(now);
  co_return;
}

Task<TaskHandle<void>> ThrottleRunner::readTask(std::shared_ptr<ThrottleRunner> runner) {
  co_return runner->task_;
}

Task<void> ThrottleRunner::schedule(std::shared_ptr<ThrottleRunner> runner, Block block) {
  if (runner->task_) co_return;  // busy: the trigger is dropped
  bool waitFirst = runner->now_() - runner->lastFinishTime_ < runner->duration_;
  // A serial executor of its own rather than the concurrent pool: a wake-up that comes while the task
  // is still suspending then waits for it instead of resuming it on another thread.
  runner->task_ = spawn(makeStrand(), run(runner, std::move(block), waitFirst));
}

Task<void> ThrottleRunner::run(std::weak_ptr<ThrottleRunner> weak, Block block, bool waitFirst) {
  Clock::Duration duration;
  {
    auto runner = weak.lock();
    if (!runner) co_return;
    duration = runner->duration_;
  }
  bool skipped = false;
  std::exception_ptr failure;
  if (waitFirst) {
    auto wait = sleepFor(duration);  // named: g++ 12 mishandles temporary awaiters inside try blocks
    try {
      co_await wait;
    } catch (const CancellationError&) {
      skipped = true;
    }
  }
  if (!skipped) {
    // A failing block still ends its run, or the throttler would drop every later trigger.
    auto running = block();  // named: g++ 12 may destroy a temporary task twice inside a try block
    try {
      co_await std::move(running);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (auto runner = weak.lock()) co_await runOn(runner->executor(), endRun(runner));
  if (failure) std::rethrow_exception(failure);
}

Task<void> ThrottleRunner::endRun(std::shared_ptr<ThrottleRunner> runner) {
  runner->task_ = {};
  runner->lastFinishTime_ = runner->now_();
  co_return;
}

}  // namespace tarvix
