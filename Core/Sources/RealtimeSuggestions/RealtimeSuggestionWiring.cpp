/*
 * Connects the service to one shared editor-actions object and to a controller that is made later.
 * install hands over the actions and a maker; when the maker runs, it points the actions at the
 * new controller and records it weakly in a shared cell. triggerAtFollowedEditor reads that cell
 * and triggers at the controller's editor.
 */
#include "RealtimeSuggestions/RealtimeSuggestionWiring.h"

namespace tarvix::service {
namespace {

Task<void> triggerAt(std::shared_ptr<FocusedEditorSuggestionActions> actions,
                     std::weak_ptr<FocusedEditorSuggestionController> followed) {
  auto controller = followed.lock();
  if (!controller) co_return;
  auto editor = co_await controller->sourceEditor();
  co_await actions->triggerSuggestions(std::move(editor));
}

}  // namespace

RealtimeSuggestionWiring RealtimeSuggestionWiring::install(ServiceComponents& components) {
  RealtimeSuggestionWiring wiring;
  wiring.editorActions_ = FocusedEditorSuggestionActions::make();
  // A shared cell, because the maker writes to it after install has returned the wiring by value.
  wiring.followed_ = std::make_shared<std::weak_ptr<FocusedEditorSuggestionController>>();
  components.editorActions = wiring.editorActions_;
  components.makeRealtimeSuggestionController = [actions = wiring.editorActions_,
                                                 followed = wiring.followed_] {
    auto controller = FocusedEditorSuggestionController::make({.triggers = actions});
    actions->setRealtimeSuggestionController(controller);
    *followed = controller;
    return controller;
  };
  return wiring;
}

Task<void> RealtimeSuggestionWiring::triggerAtFollowedEditor() const {
  return triggerAt(editorActions_, *followed_);
}

}  // namespace tarvix::service
