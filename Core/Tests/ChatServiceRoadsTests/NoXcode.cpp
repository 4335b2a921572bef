/*
 * Makes a fake workspace and an inspector built on it the process-wide shared ones, and sets both
 * back to null on destruction, inspector first. Lifetimes must not overlap: the first object
 * destroyed clears what another installed.
 */
#include "NoXcode.h"

#include "AppKitTesting/FakeWorkspace.h"
#include "XcodeInspector/XcodeInspector.h"

namespace tarvix::testing {

namespace {
struct State {
  std::shared_ptr<FakeWorkspace> workspace = FakeWorkspace::make();
  std::shared_ptr<XcodeInspector> inspector = XcodeInspector::make(workspace);
};
}  // namespace

NoXcode::NoXcode() {
  auto state = std::make_shared<State>();
  NSWorkspace::setShared(state->workspace);
  XcodeInspector::setSharedForTesting(state->inspector);
  state_ = state;
}

std::vector<std::string> NoXcode::openedURLs() const {
  return std::static_pointer_cast<State>(state_)->workspace->openedURLs();
}

NoXcode::~NoXcode() {
  XcodeInspector::setSharedForTesting(nullptr);
  NSWorkspace::setShared(nullptr);
}

}  // namespace tarvix::testing
