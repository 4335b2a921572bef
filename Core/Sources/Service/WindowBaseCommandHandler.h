// `WindowBaseCommandHandler`: the suggestion command handler of the service. It works on the workspace
// and filespace of the document that Xcode shows now (read live, never taken from the request), changes
// them only through the workspace's suggestion operations, splices accepted suggestions with the
// suggestion injector, hands every visible change to the presenter and records the suggestion events.
//
// Accept answers nothing, and leaves the buffer as it is, when the request's lines no longer hold what
// the suggestion's range was computed on (the lines that range covers changed since the request): a
// range made for other lines would edit the user's text.
//
// Threading: as SuggestionCommandHandler. Callers make a fresh handler for every command.
#pragma once

#include "Service/SuggestionCommandHandler.h"
#include "Workspace/SuggestionPresenter.h"

namespace tarvix {

class WindowBaseCommandHandler final : public SuggestionCommandHandler {
 public:
  /// The factory the service program installs.
  static SuggestionCommandHandlerFactory factory();

  Task<void> presentSuggestions(EditorContent editor) override;
  Task<void> presentNextSuggestion(EditorContent editor) override;
  Task<std::optional<UpdatedContent>> presentPreviousSuggestion(EditorContent editor) override;
  Task<std::optional<UpdatedContent>> acceptSuggestion(EditorContent editor) override;
  Task<void> rejectSuggestion(EditorContent editor) override;
  Task<std::optional<UpdatedContent>> presentRealtimeSuggestions(EditorContent editor) override;
  Task<void> chatWithSelection(EditorContent editor) override;
  Task<void> promptToCode(EditorContent editor) override;
  Task<void> customCommand(std::string id, EditorContent editor) override;

  PresentInWindowSuggestionPresenter presenter;
};

}  // namespace tarvix
