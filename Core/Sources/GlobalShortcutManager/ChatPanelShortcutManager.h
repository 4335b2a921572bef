// `service::ChatPanelShortcutManager`: the system-wide shortcut `TarvixShowHideChatPanel` (by default
// Control-Command-Y) that opens the chat panel when it is hidden and hides it when it is shown. It
// works only while Xcode or the service itself is frontmost; with any other application frontmost it
// is switched off, so that the combination reaches that application.
//
// Main thread only: `start()`, the frontmost-application rule (delivered on the main executor) and
// the toggle.
#pragma once

#include "GlobalShortcutManager/KeyboardShortcuts.h"
#include "Observation/Subscription.h"
#include "Service/ServiceComponents.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {
class AppInstanceInspector;
class XcodeInspector;
}  // namespace tarvix

namespace tarvix::service {

inline constexpr char kShowHideChatPanelShortcut[] = "TarvixShowHideChatPanel";
/// Control-Command-Y.
inline constexpr KeyboardShortcut kDefaultShowHideChatPanelShortcut{
    16, kCGEventFlagMaskControl | kCGEventFlagMaskCommand};

class ChatPanelShortcutManager final : public tarvix::GlobalShortcutManager,
                                       public std::enable_shared_from_this<ChatPanelShortcutManager> {
 public:
  /// Where the manager looks; an unset member takes the process's own.
  struct Environment {
    std::function<std::shared_ptr<XcodeInspector>()> inspector;
    /// The suite the shortcut is stored in (the app group's).
    std::shared_ptr<UserDefaults> defaults;
    /// The main bundle's identifier: the service's own application counts as frontmost Xcode does.
    std::optional<std::string> ownBundleIdentifier;
  };

  explicit ChatPanelShortcutManager(std::shared_ptr<GraphicalUserInterfaceController> guiController,
                                    Environment environment = {});

  /// Made shared: the frontmost-application rule holds the manager weakly.
  void start() override;

  const KeyboardShortcuts& shortcuts() const { return shortcuts_; }

 private:
  void applicationChanged(const std::shared_ptr<AppInstanceInspector>& application);

  std::shared_ptr<GraphicalUserInterfaceController> guiController_;
  std::vector<Subscription> cancellable_;
  Environment environment_;
  KeyboardShortcuts shortcuts_{nullptr};
};

}  // namespace tarvix::service
