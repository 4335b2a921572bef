// The long-lived parts that `Service` creates and starts, each behind a small interface so that it can
// be built on its own: the GUI controller with the floating widget, the real-time suggestion
// controller, the idle cleaner, the chat-panel shortcut, the Tab and Esc key bindings, the theme
// controller, and the editor actions that Tab and Esc run. `ServiceComponents` says how to make them;
// every one must be set (ServiceTesting/RecordingComponents.h has stand-ins for tests).
#pragma once

#include "Concurrency/Concurrency.h"
#include "Observation/Observation.h"
#include "Preferences/CustomCommand.h"
#include "SuggestionWidget/ExpandableSuggestionService.h"
#include "Workspace/SuggestionPresenter.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix {

/// Owns the floating widget and installs its data source and click callbacks (main executor).
class GraphicalUserInterfaceController {
 public:
  virtual ~GraphicalUserInterfaceController() = default;
  virtual std::shared_ptr<SuggestionWidgetController> suggestionWidget() const = 0;
  /// Starts a main-executor job that opens the chat panel; returns at once.
  virtual void openChatPanel() = 0;
  /// Starts a main-executor job that opens the chat panel and runs the command in the chat.
  virtual void handleCustomCommandInChat(CustomCommand command) = 0;
};

/// Suggestions while typing; also the holder of the in-flight suggestion work that every editor
/// request cancels.
class RealtimeSuggestionController {
 public:
  virtual ~RealtimeSuggestionController() = default;
  virtual void start() = 0;
  virtual Task<void> cancelInFlightWork() = 0;
};

/// Removes idle workspaces and filespaces.
class ScheduledCleaner {
 public:
  virtual ~ScheduledCleaner() = default;
  virtual void start() = 0;
  /// Awaits `terminate()` of every workspace's suggestion service that was made.
  virtual Task<void> terminateSuggestionServices() = 0;
};

/// The show/hide chat-panel shortcut.
class GlobalShortcutManager {
 public:
  virtual ~GlobalShortcutManager() = default;
  virtual void start() = 0;
};

/// Tab accepts and Esc dismisses while Xcode is frontmost; Option expands.
class KeyBindingManager {
 public:
  /// What the key-event handling asks of the service, on the main thread.
  struct Callbacks {
    /// For the document of the frontmost Xcode window: whether Tab may accept, and why not.
    std::function<std::pair<bool, std::optional<std::string>>(const std::filesystem::path& fileURL)>
        shouldAccept;
    std::function<void()> accept;
    std::function<void()> expand;
    std::function<void()> collapse;
    std::function<void()> dismiss;
  };
  virtual ~KeyBindingManager() = default;
  virtual void start() = 0;
  /// Removes the key-event interception for good.
  virtual void stopForExit() = 0;
};

/// Keeps the code-highlight themes in step with Xcode's theme.
class XcodeThemeController {
 public:
  virtual ~XcodeThemeController() = default;
  virtual void start() = 0;
};

/// The service's own editor actions that the key bindings start.
class EditorSuggestionActions {
 public:
  virtual ~EditorSuggestionActions() = default;
  virtual Task<void> acceptSuggestionInActiveEditor() = 0;
  virtual Task<void> dismissSuggestion() = 0;
};

struct ServiceComponents {
  std::function<std::shared_ptr<GraphicalUserInterfaceController>()> makeGUIController;
  std::function<std::shared_ptr<RealtimeSuggestionController>()> makeRealtimeSuggestionController;
  std::function<std::shared_ptr<XcodeThemeController>()> makeXcodeThemeController;
  std::function<std::shared_ptr<GlobalShortcutManager>(std::shared_ptr<GraphicalUserInterfaceController>)>
      makeGlobalShortcutManager;
  std::function<std::shared_ptr<KeyBindingManager>(KeyBindingManager::Callbacks)> makeKeyBindingManager;
  std::function<std::shared_ptr<ScheduledCleaner>()> makeScheduledCleaner;
  std::shared_ptr<EditorSuggestionActions> editorActions;
};

}  // namespace tarvix
