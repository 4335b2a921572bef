#include "Service/SuggestionCommandHandler.h"

#include "Service/RecordingSuggestionCommandHandler.h"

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
  std::lock_guard lock(factoryMutex);
  auto& factory = installed();
  if (!factory)
    factory = RecordingSuggestionCommandHandler::factory(
        std::make_shared<RecordingSuggestionCommandHandler::Log>());
  return factory;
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
