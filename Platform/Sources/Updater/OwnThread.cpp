/*
 * Queues a marker behind an executor's earlier work and blocks the caller on a future until it has
 * run.
 */
#include "Updater/OwnThread.h"

#include "Concurrency/AsyncResult.h"

#include <memory>

namespace tarvix::updater {

void waitForQueuedWork(const ExecutorRef& thread) {
  Promise<void> drained;
  const Future<void> done = drained.future();
  thread->post([promise = std::make_shared<Promise<void>>(std::move(drained))] { promise->setValue(); });
  done.wait();
}

}  // namespace tarvix::updater
