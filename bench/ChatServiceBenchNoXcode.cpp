// The bench's process has no Xcode: the memory's context step finds no editor. (Out of line: the
// Xcode model's headers and the account's records both declare a `UserInfo`.)
#include "AppKitTesting/FakeWorkspace.h"
#include "XcodeInspector/XcodeInspector.h"

namespace tarvix::bench {

void installNoXcode() {
  auto workspace = FakeWorkspace::make();
  NSWorkspace::setShared(workspace);
  XcodeInspector::setSharedForTesting(XcodeInspector::make(workspace));
}

// Before the process ends: the model's tasks stop while the thread pool still runs.
void removeNoXcode() {
  XcodeInspector::setSharedForTesting(nullptr);
  NSWorkspace::setShared(nullptr);
}

}  // namespace tarvix::bench
