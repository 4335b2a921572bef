/*
 * Asks the shared inspector for the live project root only after its list of Xcodes proves
 * non-empty.
 */
#include "ChatPageServices/ChatProjectRoot.h"

#include "XcodeInspector/XcodeInspector.h"

namespace tarvix {

std::optional<std::filesystem::path> chatPageProjectRoot() {
  auto inspector = XcodeInspector::shared();
  if (inspector->xcodes().get().empty()) return std::nullopt;
  return inspector->liveProjectRootURL();
}

}  // namespace tarvix
