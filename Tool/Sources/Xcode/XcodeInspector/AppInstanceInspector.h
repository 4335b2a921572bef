// `AppInstanceInspector`: one running application as the Xcode model sees it, with its Accessibility
// application element, its state, its activation, and the press of the extension's commands in
// Xcode's Editor menu (through Accessibility, or through a System Events script).
//
// Everything but the menu press reads immutable fields and the running application's own state, and
// may be used from any thread.
#pragma once

#include "Accessibility/AXUIElement.h"
#include "ActiveApplicationMonitor/ActiveApplicationMonitor.h"
#include "Concurrency/Concurrency.h"
#include "Observation/Observation.h"
#include "XcodeInspector/RunningApplicationRef.h"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvix {

class AppInstanceInspector : public std::enable_shared_from_this<AppInstanceInspector> {
 public:
  /// Pressing a menu item failed. `reason` says why; the description is the same for every reason.
  class CantRunCommand : public std::runtime_error {
   public:
    CantRunCommand(std::string path, std::string reason);
    /// The menu titles joined by "/".
    const std::string& path() const { return path_; }
    const std::string& reason() const { return reason_; }

   private:
    std::string path_;
    std::string reason_;
  };

  /// What the lookup finds of the extension's submenu under Editor.
  enum class ExtensionMenuItemState { notFound, disabled, enabled };

  static std::shared_ptr<AppInstanceInspector> make(RunningApplicationRef runningApplication);
  virtual ~AppInstanceInspector() = default;
  AppInstanceInspector(const AppInstanceInspector&) = delete;
  AppInstanceInspector& operator=(const AppInstanceInspector&) = delete;

  const RunningApplicationRef& runningApplication() const { return runningApplication_; }
  /// Copied at creation; they stay as they were after the application quits.
  pid_t processIdentifier() const { return processIdentifier_; }
  /// The bundle's file URL as an absolute string, such as "file:///Applications/Xcode.app/".
  const std::optional<std::string>& bundleURL() const { return bundleURL_; }
  const std::optional<std::string>& bundleIdentifier() const { return bundleIdentifier_; }
  ObjectWillChange& objectWillChange() { return willChange_; }

  /// A new application element for the process, with a messaging timeout of 2 seconds.
  AXUIElement appElement() const;
  bool isTerminated() const;
  /// False once terminated.
  bool isActive() const;
  /// False once terminated; else whether the bundle identifier is "com.apple.dt.Xcode".
  bool isXcode() const;
  /// False once terminated; else whether it is this program.
  bool isCurrentApp() const;
  /// Asks the application to activate itself, with no options; whether the platform accepted.
  bool activate() const;

  /// Presses Editor, the extension's submenu (titled by the main bundle's "EXTENSION_BUNDLE_NAME"),
  /// then `command`, after checking that the submenu is there and enabled. Throws CantRunCommand; a
  /// reason that begins "No bundle found for " or ends " is found but disabled." means the
  /// extension is missing from, or disabled in, the Editor menu.
  Task<void> triggerExtensionCommand(std::string command, bool activateApp);
  /// The lookup of the extension's submenu; activates nothing. Runs off the main executor.
  Task<ExtensionMenuItemState> extensionMenuItemState(std::string extensionName);
  /// Presses the item named by the last title, the first being a menu-bar title. Runs on the main
  /// executor. Throws CantRunCommand.
  Task<void> triggerMenuItem(std::vector<std::string> path, bool activateApp);

  /// The System Events click clause for two or more titles.
  static std::string appleScriptMenuClause(const std::vector<std::string>& path);
  /// The whole script that clicks `path` in the menu bar of the process `pid`, unless a menu is open.
  static std::string appleScriptMenuScript(pid_t pid, const std::vector<std::string>& path);

 protected:
  explicit AppInstanceInspector(RunningApplicationRef runningApplication);
  ObjectWillChange willChange_;

 private:
  static Task<void> trigger(std::shared_ptr<AppInstanceInspector> self, std::string command,
                            bool activateApp);
  static Task<void> press(std::shared_ptr<AppInstanceInspector> self, std::vector<std::string> path,
                          bool activateApp);
  static Task<void> pressOnMain(std::shared_ptr<AppInstanceInspector> self, std::vector<std::string> path,
                                bool activateApp);
  static Task<ExtensionMenuItemState> lookUpOffMain(pid_t pid, std::string extensionName);
  void pressThroughAccessibility(const std::vector<std::string>& path, const std::string& sourcePath) const;

  RunningApplicationRef runningApplication_;
  pid_t processIdentifier_;
  std::optional<std::string> bundleURL_;
  std::optional<std::string> bundleIdentifier_;
};

// `isXcode(const RunningApplication&)`, the bundle-identifier test, is the active-application
// monitor's (termination is not looked at).
/// Whether the application's bundle identifier equals the main bundle's (two absent ones are equal).
bool isCurrentApp(const RunningApplication& application);
/// Whether the path exists and is a directory.
bool isDirectory(const std::filesystem::path& path);

/// Runs an AppleScript through the installed runner (osascript) off the calling executor and
/// returns what it printed. Throws AppleScriptError when it cannot be run or fails.
Task<std::string> runAppleScript(std::string source);

}  // namespace tarvix
