// Another process for the status tests: it updates a status of its own the way the service does and
// then posts the distributed notification named by its argument, so the test knows it is done.
#include "Concurrency/Concurrency.h"
#include "NotificationCenter/DistributedNotificationCenter.h"
#include "Status/Status.h"

#include <csignal>
#include <cstdio>

int main(int argc, char** argv) {
  using namespace tarvix;
  std::signal(SIGPIPE, SIG_IGN);
  if (argc != 2) {
    std::fputs("usage: StatusTestHelper <name to post when done>\n", stderr);
    return 64;
  }
  MainExecutor::shared()->bindToCurrentThread();
  auto status = std::make_shared<Status>();
  runOnMainUntilDone(status->updateAXStatus(ObservedAXStatus::granted));
  runOnMainUntilDone(status->updateAXStatus(ObservedAXStatus::granted));
  runOnMainUntilDone(status->updateExtensionStatus(ExtensionPermissionStatus::unknown));  // no change
  runOnMainUntilDone(status->updateExtensionStatus(ExtensionPermissionStatus::granted));
  DistributedNotificationCenter::defaultCenter()->post(argv[1]);
  return 0;
}
