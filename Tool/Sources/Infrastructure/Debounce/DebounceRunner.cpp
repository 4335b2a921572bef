// The debouncer: one pending block at a time, replaced by every trigger.
#include "Debounce/DebounceRunner.h"

#include "Debounce/CoalescingDuration.h"

namespace tarvix {
namespace {

// Holds only what it needs, not the runner: a pending block outlives a released runner.
Task<void> runAfterQuiet(Clock::Duration duration, DebounceRunner::Block block) {
  auto quiet = sleepFor(duration);  // named: g++ 12 mishandles temporary awaiters inside try blocks
  try {
    co_await quiet;
  } catch (const CancellationError&) {
    co_return;
  }
  co_await block();
}

}  // namespace

std::shared_ptr<DebounceRunner> DebounceRunner::make(double duration) {
  return std::shared_ptr<DebounceRunner>(new DebounceRunner(coalescingDuration(duration)));
}

Task<void> DebounceRunner::debounce(Block block) {
  co_await runOn(executor(), schedule(this, std::move(block)));
}

Task<void> DebounceRunner::cancel() {
  co_await runOn(executor(), cancelIsolated(this));
}

Task<TaskHandle<void>> DebounceRunner::task() {
  co_return co_await runOn(executor(), readTask(this));
}

Task<void> DebounceRunner::schedule(DebounceRunner* runner, Block block) {
  runner->task_.cancel();
  // A serial executor of its own rather than the concurrent pool: a wake-up that comes while the task
  // is still suspending then waits for it instead of resuming it on another thread.
  runner->task_ = spawn(makeStrand(), runAfterQuiet(runner->duration_, std::move(block)));
  co_return;
}

Task<void> DebounceRunner::cancelIsolated(DebounceRunner* runner) {
  runner->task_.cancel();
  co_return;
}

Task<TaskHandle<void>> DebounceRunner::readTask(DebounceRunner* runner) {
  co_return runner->task_;
}

}  // namespace tarvix
