// What the workspace tests record of a workspace's notifications: the name and the application's
// process id.
#pragma once

#include "AppKit/NSWorkspace.h"

#include <vector>

namespace tarvix {

struct WorkspaceEvent {
  std::string name;
  std::int32_t pid;
  bool operator==(const WorkspaceEvent&) const = default;
};

/// Records every notification of `workspace` into `events`, on the main executor.
inline Subscription recordEvents(NSWorkspace& workspace, std::vector<WorkspaceEvent>& events) {
  return workspace.notificationCenter().addObserver(
      std::nullopt, MainExecutor::shared(), [&events](const Notification& notification) {
        const auto* application = notification.userInfoValue<std::shared_ptr<RunningApplication>>(
            NSWorkspace::applicationUserInfoKey);
        events.push_back({notification.name, application ? (*application)->processIdentifier() : -1});
      });
}

}  // namespace tarvix
