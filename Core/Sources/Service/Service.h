// `Service`: the one object the background service process builds at start. It creates the long-lived
// parts of the service core in a fixed order (GUI controller, real-time suggestions, theme, toast,
// chat shortcut, Tab and Esc, cleaner), starts them, follows Xcode's active document so that every
// document shown gets its workspace and filespace, and before the process exits stops the key-event
// interception and ends the workspaces' suggestion services.
//
// Threading: `shared()` may be first reached from any thread; `start()` runs once on the main thread;
// `prepareForExit()` is awaited on the main executor. The parts are fixed after construction.
#pragma once

#include "Observation/Observation.h"
#include "Service/ServiceComponents.h"
#include "Toast/ToastDependencies.h"

#include <memory>
#include <mutex>
#include <vector>

namespace tarvix {

class Service : public std::enable_shared_from_this<Service> {
 public:
  /// The service's side of XPCServiceProtocol (Service/XPCRequestHandler.h).
  class XPCRequestHandler;

  /// The process's service, as installed; a process that reaches it before it was installed ends,
  /// naming it (Service/MissingPart.h).
  static std::shared_ptr<Service> shared();
  /// Installs the process's service (the program's composition root, tests); null forgets it.
  static void setShared(std::shared_ptr<Service> service);
  /// A service with the given parts; the presenter reaches the shared one's widget. A part whose
  /// maker is unset or makes nothing ends the process, naming the part.
  static std::shared_ptr<Service> make(ServiceComponents components);

  const std::shared_ptr<GraphicalUserInterfaceController>& guiController() const { return guiController_; }
  const std::shared_ptr<RealtimeSuggestionController>& realtimeSuggestionController() const {
    return realtimeSuggestionController_;
  }
  const std::shared_ptr<ScheduledCleaner>& scheduledCleaner() const { return scheduledCleaner_; }
  const std::shared_ptr<GlobalShortcutManager>& globalShortcutManager() const {
    return globalShortcutManager_;
  }
  const std::shared_ptr<KeyBindingManager>& keyBindingManager() const { return keyBindingManager_; }
  const std::shared_ptr<XcodeThemeController>& xcodeThemeController() const { return xcodeThemeController_; }
  /// Raises a toast through the app-wide toast controller; the service core itself never calls it.
  ToastFunction toast;

  /// Starts the parts, then the document follower. Once, on the main thread. Without a suggestion
  /// command handler factory installed (the handler of every editor request) the process ends,
  /// naming it.
  void start();
  /// Stops the key-event interception for good and awaits the end of every suggestion service.
  Task<void> prepareForExit();

  /// Whether Tab may accept in the file: (true) with a current suggestion, else (false, why).
  static std::pair<bool, std::optional<std::string>> shouldAcceptSuggestion(
      const std::filesystem::path& fileURL);

 private:
  explicit Service(ServiceComponents components);
  static Task<void> followActiveDocument(std::shared_ptr<Service> self);

  std::shared_ptr<GraphicalUserInterfaceController> guiController_;
  std::shared_ptr<RealtimeSuggestionController> realtimeSuggestionController_;
  std::shared_ptr<XcodeThemeController> xcodeThemeController_;
  std::shared_ptr<GlobalShortcutManager> globalShortcutManager_;
  std::shared_ptr<KeyBindingManager> keyBindingManager_;
  std::shared_ptr<ScheduledCleaner> scheduledCleaner_;
  std::shared_ptr<EditorSuggestionActions> editorActions_;
  std::mutex cancellableMutex_;
  std::vector<Subscription> cancellable_;
};

}  // namespace tarvix
