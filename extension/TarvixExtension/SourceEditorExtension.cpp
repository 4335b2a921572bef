// The launch-time version request and the menu's definitions.
#include "TarvixExtension/SourceEditorExtension.h"

namespace tarvix::extension {

namespace {

// Defines the editor's menu from the command classes themselves and, at launch, spawns a job that
// sleeps one second, asks the service for its version and swallows every exception, so launching
// never waits for the service or fails because of it.
Task<void> askForVersion(CommandEnvironment environment) {
  try {
    auto pause = sleepFor(std::chrono::seconds(1));
    co_await pause;
    auto service = environment.service();
    auto asking = service.getXPCServiceVersion();
    auto version = co_await std::move(asking);
    (void)version;
  } catch (...) {
    // When the service cannot be started, nothing happens until the next command.
  }
}

// The command is built only to read its strings. Its default environment merely stores the
// function that yields the client, so listing the menu does not call the service.
template <class Command>
XCSourceEditorCommandDefinition definitionOf() {
  const Command command;
  return {{XCSourceEditorCommandClassNameKey, command.commandClassName()},
          {XCSourceEditorCommandIdentifierKey, command.identifier()},
          {XCSourceEditorCommandNameKey, command.name()}};
}

}  // namespace

void SourceEditorExtension::extensionDidFinishLaunching() {
  spawn(environment_.executor, askForVersion(environment_));
}

std::vector<XCSourceEditorCommandDefinition> SourceEditorExtension::commandDefinitions() {
  return {definitionOf<GetSuggestionsCommand>(),     definitionOf<AcceptSuggestionCommand>(),
          definitionOf<RejectSuggestionCommand>(),   definitionOf<NextSuggestionCommand>(),
          definitionOf<PreviousSuggestionCommand>(), definitionOf<ChatWithSelectionCommand>()};
}

}  // namespace tarvix::extension
