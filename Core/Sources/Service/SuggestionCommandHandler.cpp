/*
 * Holds the process's one handler factory behind factoryMutex and ends the process when it is
 * asked for but not installed. hasSuggestionCommandHandlerFactory tests for it without that exit,
 * which lets Service::start check early.
 */
#include "Service/SuggestionCommandHandler.h"

#include "Service/MissingPart.h"

#include <mutex>

namespace tarvix {

namespace {
std::mutex factoryMutex;
SuggestionCommandHandlerFactory& installed() {
  static SuggestionCommandHandlerFactory factory;
  return factory;
}
}  // namespace

SuggestionCommandHandlerFactory suggestionCommandHandlerFactory() {
  SuggestionCommandHandlerFactory factory;
  {
    std::lock_guard lock(factoryMutex);
    // Copied under the lock, so the caller can run its factory while another is being installed.
    factory = installed();
  }
  if (!factory) exitForMissingPart("the suggestion command handler factory");
  return factory;
}

bool hasSuggestionCommandHandlerFactory() {
  std::lock_guard lock(factoryMutex);
  return static_cast<bool>(installed());
}

void setSuggestionCommandHandlerFactory(SuggestionCommandHandlerFactory factory) {
  std::lock_guard lock(factoryMutex);
  installed() = std::move(factory);
}

EditorContent emptyEditorContent() {
  EditorContent editor;
  editor.cursorPosition = CursorPosition::outOfScope();
  editor.tabSize = 0;
  editor.indentSize = 0;
  editor.usesTabsForIndentation = false;
  return editor;
}

}  // namespace tarvix
