// Suggestions while typing, wired into the service as TarvixService does it: one editor-actions
// object that the controller triggers, and the controller's maker, which the service calls at start.
#pragma once

#include "Concurrency/Concurrency.h"
#include "RealtimeSuggestions/FocusedEditorSuggestionActions.h"
#include "RealtimeSuggestions/FocusedEditorSuggestionController.h"
#include "Service/ServiceComponents.h"

#include <memory>

namespace tarvix::service {

class RealtimeSuggestionWiring {
 public:
  /// Puts the editor actions and the controller's maker into `components`.
  static RealtimeSuggestionWiring install(ServiceComponents& components);

  const std::shared_ptr<FocusedEditorSuggestionActions>& editorActions() const { return editorActions_; }
  /// Triggers at the editor the controller follows (the widget's trigger button); nothing before the
  /// service made the controller or after it went away.
  Task<void> triggerAtFollowedEditor() const;

 private:
  std::shared_ptr<FocusedEditorSuggestionActions> editorActions_;
  std::shared_ptr<std::weak_ptr<FocusedEditorSuggestionController>> followed_;
};

}  // namespace tarvix::service
