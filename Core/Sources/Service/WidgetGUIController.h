// The service core's side of the floating widget: `WidgetGUIController` installs the data source and
// the four click callbacks on the widget controller (trigger, accept, custom command, code applied
// from a chat message), and `WidgetDataSource` answers the suggestion the panel shows for a file from
// the workspace table, with previous, next, reject and accept wired to the command handler.
//
// Every callback returns at once after starting one task; the task drops its outcome, since the
// operations it runs report their own failures. What the callbacks reach beyond the workspace table
// and the command handler is given as `GUIControllerActions`, so that tests and the composition root
// choose it.
//
// Threading: the controller is made on any thread; its set-up, the custom-command callback and both
// chat operations run on the main executor; the data source and the other callbacks' tasks run on
// ServiceActor.
#pragma once

#include "EditorModel/CodeSuggestion.h"
#include "EditorModel/EditorInformation.h"
#include "Service/ServiceComponents.h"
#include "SuggestionWidget/SuggestionWidgetController.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix {

/// The service's operations that the widget's buttons start.
struct GUIControllerActions {
  /// Asks for suggestions at the editor the real-time controller follows (or none).
  std::function<Task<void>()> triggerSuggestions;
  std::function<Task<void>()> acceptSuggestionInActiveEditor;
  std::function<Task<void>(CustomCommand)> runCustomCommand;
  /// Runs a chat command in the chat service the widget holds, after ending a reply that is still
  /// streaming.
  std::function<Task<void>(std::shared_ptr<ChatPanelService>, CustomCommand)> runCommandInChat;
  /// The focused editor's information, or none without a window or editor.
  std::function<Task<std::optional<EditorInformation>>()> editorInformation;
  std::function<void(double delay)> activatePreviousActiveXcode;

  /// The process's: the Xcode model's focused editor, the app activator and the chat's own stop and
  /// custom command; the other operations are left empty (an empty one does nothing).
  static GUIControllerActions defaults();
};

class WidgetDataSource final : public widget::SuggestionWidgetDataSource {
 public:
  explicit WidgetDataSource(std::shared_ptr<const GUIControllerActions> actions)
      : actions_(std::move(actions)) {}
  /// On ServiceActor: the first workspace in table order whose filespace of the file has a current
  /// suggestion gives it; none otherwise.
  Task<std::shared_ptr<SuggestionProvider>> suggestionForFile(std::filesystem::path fileURL) override;

 private:
  static Task<std::shared_ptr<SuggestionProvider>> find(std::shared_ptr<const GUIControllerActions> actions,
                                                        std::filesystem::path fileURL);
  std::shared_ptr<const GUIControllerActions> actions_;
};

class WidgetGUIController final : public GraphicalUserInterfaceController,
                                  public std::enable_shared_from_this<WidgetGUIController> {
 public:
  /// Starts the set-up on the main executor and returns before it has run.
  static std::shared_ptr<WidgetGUIController> make(std::shared_ptr<widget::WidgetWindowsController> widget,
                                                   GUIControllerActions actions);

  std::shared_ptr<SuggestionWidgetController> suggestionWidget() const override { return widget_; }
  void openChatPanel() override;
  void handleCustomCommandInChat(CustomCommand command) override;

  /// The suggestion that code copied from a chat message becomes: `kind` is apply or applyToTop.
  static CodeSuggestion chatSuggestion(const std::optional<EditorInformation>& editor, std::string code,
                                       std::string messageIdentifier, CopyButtonType kind);
  /// How long after the chat code's accept the suggestion folds again.
  static constexpr auto collapseDelay = std::chrono::milliseconds(200);

 private:
  WidgetGUIController(std::shared_ptr<widget::WidgetWindowsController> widget,
                      std::shared_ptr<const GUIControllerActions> actions)
      : widget_(std::move(widget)), actions_(std::move(actions)) {}
  static Task<void> setUp(std::weak_ptr<WidgetGUIController> weak);
  static Task<void> runInChat(std::shared_ptr<widget::WidgetWindowsController> widget,
                              std::shared_ptr<const GUIControllerActions> actions, CustomCommand command);
  static Task<void> applyChatCode(std::shared_ptr<const GUIControllerActions> actions,
                                  std::filesystem::path fileURL, std::string messageIdentifier,
                                  std::string code, CopyButtonType kind);

  std::shared_ptr<widget::WidgetWindowsController> widget_;
  std::shared_ptr<const GUIControllerActions> actions_;
};

}  // namespace tarvix
