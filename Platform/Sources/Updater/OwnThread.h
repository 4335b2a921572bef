// Inside the updater: ending a thread of the updater's own from outside it.
#pragma once

#include "Concurrency/Executor.h"

namespace tarvix::updater {

/// Blocks until the work queued on `thread` so far has run. A task's frame, which holds its executor,
/// goes on that thread just after the task's outcome is set; once this returns it is gone, so the
/// caller's reference is the last one and the thread is ended from the caller, never by itself.
/// Never call it on `thread` itself.
void waitForQueuedWork(const ExecutorRef& thread);

}  // namespace tarvix::updater
