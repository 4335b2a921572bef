// The guide's live actions: the shared workspace, System Settings, Xcode and the launch agent.
#include "AppKit/NSWorkspace.h"
#include "HostApp/GuideModel.h"
#include "LaunchAgentManager/LaunchAgentManager.h"
#include "XcodeRestart/XcodeRestart.h"

namespace tarvix {
namespace {

Task<void> resetLaunchAgentForced() {
  auto manager = makeLaunchAgentManager();
  co_await manager.setupLaunchAgentIfNeeded(true);
}

}  // namespace

GuideActions GuideActions::live() {
  GuideActions actions;
  actions.openURL = [](const std::string& url) {
    try {
      NSWorkspace::shared()->open(url);
    } catch (const std::exception&) {
      // Without a session bus there is no desktop to open it on.
    }
  };
  actions.openExtensionsPreferences = openXcodeExtensionsPreferences;
  actions.restartXcode = tarvix::restartXcode;
  actions.resetLaunchAgent = resetLaunchAgentForced;
  return actions;
}

}  // namespace tarvix
