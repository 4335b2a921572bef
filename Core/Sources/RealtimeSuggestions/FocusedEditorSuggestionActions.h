// `service::FocusedEditorSuggestionActions`: what the service does with suggestions by itself, without an
// editor request: after a typing pause (trigger), when an editor gains focus or its caret moves (the
// stale check), when Tab accepts and Esc dismisses. The snapshot of the editor comes from the focused
// source editor that the Xcode model tracks, or straight from Accessibility for the accept.
//
// An accept presses the extension's Accept command in Xcode's Editor menu so that the extension
// applies the answer; when that is switched off ("AcceptSuggestionWithAccessibilityAPI") or fails,
// the service builds the answer itself and writes the text area's value. The two notices of an
// unusable extension are shown at most once an hour each.
//
// Threading: `triggerSuggestions` and `discardStaleSuggestion` enter ServiceActor themselves; the
// accept, the dismiss, `readFocusedSourceEditor` and `writeEditorContent` run on the caller's
// executor (never the main one: their Accessibility calls block) and hop to ServiceActor for the
// workspace's state; `runCustomCommand` reads the controller's editor on its executor. The notice dates are
// touched by the accept only, one accept at a time.
#pragma once

#include "Accessibility/AXUIElement.h"
#include "Concurrency/Concurrency.h"
#include "EditorModel/CursorPosition.h"
#include "Preferences/CustomCommand.h"
#include "Service/ServiceComponents.h"
#include "Service/SuggestionCommandHandler.h"
#include "XPCShared/EditorContent.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

class ActiveApplicationMonitor;
class SourceEditor;
class ToastController;
class XcodeInspector;

namespace service {

class Filespace;
class FocusedEditorSuggestionController;

/// What the real-time controller asks of the editor actions.
class SuggestionTriggers {
 public:
  virtual ~SuggestionTriggers() = default;
  /// After a typing pause: keeps a suggestion that still fits, else clears it, and asks for new ones
  /// unless the caret is mid-line (without waiting for them).
  virtual Task<void> triggerSuggestions(std::shared_ptr<SourceEditor> sourceEditor) = 0;
  /// Clears the active file's suggestion when it no longer fits the editor's buffer and caret.
  virtual Task<void> discardStaleSuggestion(std::shared_ptr<SourceEditor> sourceEditor) = 0;
};

class FocusedEditorSuggestionActions final
    : public tarvix::EditorSuggestionActions,
      public SuggestionTriggers,
      public std::enable_shared_from_this<FocusedEditorSuggestionActions> {
 public:
  static constexpr std::chrono::seconds noticeInterval{3600};
  static constexpr const char* acceptCommandName = "采纳推荐";

  /// Where the actions look; an unset member takes the process's own.
  struct Environment {
    std::function<std::shared_ptr<XcodeInspector>()> inspector;
    /// Which Xcode is active, or was last, for the Accessibility way.
    std::function<std::shared_ptr<ActiveApplicationMonitor>()> applications;
    std::function<std::shared_ptr<ToastController>()> toasts;
    SuggestionCommandHandlerFactory handlers;
    /// The notices' buttons.
    std::function<void()> openExtensionSettings;
    std::function<void()> restartXcode;
  };

  /// The text area as Accessibility shows it.
  struct AccessibilitySnapshot {
    std::string text;
    /// Every line but the last ends with the text's line ending.
    std::vector<std::string> lines;
    /// One range: the selection.
    std::vector<CursorRange> selections;
    CursorPosition cursorPosition;
  };

  static std::shared_ptr<FocusedEditorSuggestionActions> make(Environment environment = {});

  Task<void> triggerSuggestions(std::shared_ptr<SourceEditor> sourceEditor) override;
  Task<void> discardStaleSuggestion(std::shared_ptr<SourceEditor> sourceEditor) override;
  Task<void> acceptSuggestionInActiveEditor() override;
  Task<void> dismissSuggestion() override;
  /// Runs the custom command on the real-time controller's editor (else the focused one), or on the
  /// empty editor record without either; failures are shown by the presenter.
  Task<void> runCustomCommand(CustomCommand command);
  /// The controller whose observed editor the custom commands run on; held weakly.
  void setRealtimeSuggestionController(std::weak_ptr<FocusedEditorSuggestionController> controller);

  /// The filespace of the focused window's document, made when missing. Enters ServiceActor.
  Task<std::shared_ptr<Filespace>> activeFilespace();
  /// The editor record of `sourceEditor`, else of the focused editor, with the active filespace's
  /// settings. Enters ServiceActor.
  Task<std::optional<EditorContent>> editorContent(std::shared_ptr<SourceEditor> sourceEditor);
  /// The focused "Source Editor" of the active (else the latest) Xcode; none without a selection.
  std::optional<AccessibilitySnapshot> readFocusedSourceEditor() const;
  /// Writes the answer's text and selection into the text area and keeps the same text in view.
  void writeEditorContent(const UpdatedContent& content, const AXUIElement& element) const;

 private:
  explicit FocusedEditorSuggestionActions(Environment environment);
  static Task<void> trigger(std::shared_ptr<FocusedEditorSuggestionActions> self,
                            std::shared_ptr<SourceEditor> sourceEditor);
  static Task<void> discardStale(std::shared_ptr<FocusedEditorSuggestionActions> self,
                                 std::shared_ptr<SourceEditor> sourceEditor);
  static Task<void> dismiss(std::shared_ptr<FocusedEditorSuggestionActions> self);
  static Task<void> runCommand(std::shared_ptr<FocusedEditorSuggestionActions> self, CustomCommand command);
  static Task<void> accept(std::shared_ptr<FocusedEditorSuggestionActions> self);
  static Task<bool> acceptThroughMenu(std::shared_ptr<FocusedEditorSuggestionActions> self);
  static Task<void> acceptThroughAccessibility(std::shared_ptr<FocusedEditorSuggestionActions> self);
  static Task<std::shared_ptr<Filespace>> findActiveFilespace(
      std::shared_ptr<FocusedEditorSuggestionActions> self);
  static Task<std::optional<EditorContent>> readEditorContent(
      std::shared_ptr<FocusedEditorSuggestionActions> self, std::shared_ptr<SourceEditor> sourceEditor);
  /// The editor record of `sourceEditor` (else the focused editor) with `filespace`'s settings.
  static Task<std::optional<EditorContent>> recordOf(std::shared_ptr<FocusedEditorSuggestionActions> self,
                                                     std::shared_ptr<Filespace> filespace,
                                                     std::shared_ptr<SourceEditor> sourceEditor);
  /// The workspace's filespace of the published active document; none without one.
  static Task<std::shared_ptr<Filespace>> publishedActiveFilespace(
      std::shared_ptr<FocusedEditorSuggestionActions> self);
  /// The notice of an unusable extension that `reason` stands for, when its hour has passed.
  void noteMenuFailure(const std::string& reason);
  /// The focused element of the active (else latest) Xcode when it is the source editor.
  std::optional<AXUIElement> focusedSourceEditorElement() const;

  Environment environment_;
  std::mutex controllerMutex_;
  std::weak_ptr<FocusedEditorSuggestionController> controller_;
  std::mutex noticeMutex_;
  Clock::WallTime lastNoBundleNoticeDate_{};
  Clock::WallTime lastDisabledNoticeDate_{};
};

/// The scroll value that keeps the same text in view after the text area went from `oldHeight` to
/// `newHeight` points: unchanged for equal or unknown heights and for a new height of 0.
double restoredScrollValue(double oldValue, std::optional<double> oldHeight, std::optional<double> newHeight);

}  // namespace service
}  // namespace tarvix
