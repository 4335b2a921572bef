// `service::FocusedEditorSuggestionController`: suggestions while typing. It follows the Xcode model's
// focused source editor and listens to its text and selection notifications. A text change (at
// most one per 0.2 s) cancels the pending trigger and every workspace's requests in flight, starts a
// new trigger that waits out the "RealtimeSuggestionDebounce" pause, and reports the edited text to
// the active document's workspace. A selection change (at most one per 0.1 s) drops a suggestion
// that no longer fits. Focus that leaves the editor keeps the last editor observed.
//
// Threading: the controller's fields live on its own executor; the observation runs on the shared
// pool and holds the controller weakly; the trigger runs on ServiceActor. Every public operation may
// be called from any executor.
#pragma once

#include "Concurrency/Concurrency.h"
#include "Observation/Observation.h"
#include "RealtimeSuggestions/FocusedEditorSuggestionActions.h"
#include "Service/ServiceComponents.h"
#include "XcodeInspector/SourceEditor.h"

#include <functional>
#include <memory>
#include <vector>

namespace tarvix {

class ThrottleRunner;
class XcodeInspector;

namespace service {

class FocusedEditorSuggestionController final
    : public tarvix::RealtimeSuggestionController,
      public Actor,
      public std::enable_shared_from_this<FocusedEditorSuggestionController> {
 public:
  static constexpr Clock::Duration shortestDebounce = std::chrono::milliseconds(150);
  /// The longest pause: a larger setting (or an infinite one) waits this long.
  static constexpr Clock::Duration longestDebounce = std::chrono::hours(1);

  struct Environment {
    /// The Xcode model whose focused editor and active document are followed; unset: the process's.
    std::function<std::shared_ptr<XcodeInspector>()> inspector;
    /// The trigger and the stale check.
    std::shared_ptr<SuggestionTriggers> triggers;
  };

  static std::shared_ptr<FocusedEditorSuggestionController> make(Environment environment);
  /// Cancels the subscription and both tasks.
  ~FocusedEditorSuggestionController() override;

  /// Starts following the focused editor; returns at once.
  void start() override;
  /// Cancels the pending trigger and asks every workspace's suggestion service to cancel its
  /// requests; returns when all have been asked.
  Task<void> cancelInFlightWork() override;
  /// Hands the element's text to the workspace of Xcode's active document.
  Task<void> reportEditedFile(AXUIElement element);
  /// The editor observed now (none before the first).
  Task<std::shared_ptr<SourceEditor>> sourceEditor();

  /// The pause before a trigger for the setting's value in seconds.
  static Clock::Duration debounceDuration(double seconds);

 private:
  explicit FocusedEditorSuggestionController(Environment environment);
  static Task<void> followFocusedEditor(std::weak_ptr<FocusedEditorSuggestionController> weak);
  static Task<void> attachEditor(std::weak_ptr<FocusedEditorSuggestionController> weak,
                                 std::shared_ptr<SourceEditor> editor);
  static Task<void> observe(std::weak_ptr<FocusedEditorSuggestionController> weak,
                            std::shared_ptr<SourceEditor> editor);
  static Task<void> throttleEach(std::weak_ptr<FocusedEditorSuggestionController> weak,
                                 std::shared_ptr<SourceEditor> editor,
                                 ChannelReceiver<SourceEditor::AXNotification> stream,
                                 SourceEditor::AXNotificationKind kind);
  static Task<void> valueChanged(std::weak_ptr<FocusedEditorSuggestionController> weak,
                                 std::shared_ptr<SourceEditor> editor);
  static Task<void> selectionChanged(std::weak_ptr<FocusedEditorSuggestionController> weak,
                                     std::shared_ptr<SourceEditor> editor);
  static Task<void> startTrigger(std::shared_ptr<FocusedEditorSuggestionController> self);
  static Task<void> debouncedTrigger(std::shared_ptr<FocusedEditorSuggestionController> self);
  static Task<void> cancelTrigger(std::shared_ptr<FocusedEditorSuggestionController> self);
  static Task<void> cancelRequests(std::shared_ptr<FocusedEditorSuggestionController> self);
  static Task<void> report(std::shared_ptr<FocusedEditorSuggestionController> self, AXUIElement element);
  static Task<std::shared_ptr<SourceEditor>> readSourceEditor(
      std::shared_ptr<FocusedEditorSuggestionController> self);

  const Environment environment_;
  const std::shared_ptr<ThrottleRunner> throttledEventTrigger_;
  const std::shared_ptr<ThrottleRunner> throttledCleaner_;
  // On the controller's executor.
  std::shared_ptr<SourceEditor> sourceEditor_;
  std::vector<Subscription> cancellable_;
  TaskHandle<void> inflightPrefetchTask_;
  TaskHandle<void> editorObservationTask_;
};

}  // namespace service
}  // namespace tarvix
