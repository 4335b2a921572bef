/*
 * Queued main-executor work is drained on the Qt application's thread by a queued call posted at
 * each wake-up.
 */
#include "MainRunLoop/MainRunLoop.h"

#include "Concurrency/Executor.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace tarvix {

void driveMainExecutorFromQt() {
  auto main = MainExecutor::shared();
  main->bindToCurrentThread();
  main->setWakeUp([] {
    QMetaObject::invokeMethod(
        qApp, [] { MainExecutor::shared()->runPending(); }, Qt::QueuedConnection);
  });
}

}  // namespace tarvix
