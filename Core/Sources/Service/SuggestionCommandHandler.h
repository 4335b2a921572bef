// `SuggestionCommandHandler`: every editor command that reaches the service, whether over XPC, from the
// widget's buttons or from the service's own editor actions. It keeps no state: suggestion state lives
// in the document's workspace and filespace, and every visible change goes through the presenter.
//
// All operations run on ServiceActor except `chatWithSelection`, which runs on the main executor. The
// editor record is the request's; callers without one pass `emptyEditorContent()`.
#pragma once

#include "Concurrency/Concurrency.h"
#include "XPCShared/EditorContent.h"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace tarvix {

class SuggestionCommandHandler {
 public:
  virtual ~SuggestionCommandHandler() = default;

  /// Asks for suggestions at the editor's place and shows the first; reports its own failures.
  virtual Task<void> presentSuggestions(EditorContent editor) = 0;
  virtual Task<void> presentNextSuggestion(EditorContent editor) = 0;
  /// Answers at once; the index moves in a job of its own.
  virtual Task<std::optional<UpdatedContent>> presentPreviousSuggestion(EditorContent editor) = 0;
  /// The buffer's edit for the current suggestion, or none; fails when the workspace cannot be found.
  virtual Task<std::optional<UpdatedContent>> acceptSuggestion(EditorContent editor) = 0;
  virtual Task<void> rejectSuggestion(EditorContent editor) = 0;
  /// Records the editor's settings; fails when the workspace cannot be found.
  virtual Task<std::optional<UpdatedContent>> presentRealtimeSuggestions(EditorContent editor) = 0;
  /// On the main executor: opens the chat panel.
  virtual Task<void> chatWithSelection(EditorContent editor) = 0;
  virtual Task<void> promptToCode(EditorContent editor) = 0;
  virtual Task<void> customCommand(std::string id, EditorContent editor) = 0;
};

/// A custom command id that names no stored command.
class CommandNotFoundError : public std::runtime_error {
 public:
  CommandNotFoundError() : std::runtime_error("Command not found") {}
};

/// Makes the handler for one request: a fresh one each time, since handlers hold no state.
using SuggestionCommandHandlerFactory = std::function<std::shared_ptr<SuggestionCommandHandler>()>;

/// The factory the XPC server uses, as installed; a process that asks before one was installed ends,
/// naming it (Service/MissingPart.h).
SuggestionCommandHandlerFactory suggestionCommandHandlerFactory();
/// Installs the factory (the program's composition root, tests); null forgets it.
void setSuggestionCommandHandlerFactory(SuggestionCommandHandlerFactory factory);
bool hasSuggestionCommandHandlerFactory();

/// The editor record of callers that have no editor snapshot: empty texts, no lines, the caret at
/// (-1, -1), no selections, sizes 0, indentation by spaces.
EditorContent emptyEditorContent();

}  // namespace tarvix
