/*
 * Wraps the visits to the conversation memory as free coroutines and adds small stateless helpers
 * for numbering, text and accepted code. The coroutines take the shared pointer by value, so their
 * frames keep the memory alive until the visit is over. The numbering and lookup helpers work on a
 * history that the caller has already fetched, so their answers describe that moment and not later
 * changes.
 */
#include "ChatService/ChatServiceSteps.h"

#include "Foundation/FileURL.h"
#include "Foundation/UUID.h"
#include "Telemetry/Tracker.h"

namespace tarvix::chat_steps {

// The returned vector belongs to the caller; changing it does not change the conversation, which
// takes editHistory.
Task<std::vector<ChatMessage>> history(Memory memory) {
  auto read = memory->history();
  auto entries = co_await std::move(read);
  co_return entries;
}

Task<std::shared_ptr<const std::vector<ChatMessage>>> historyView(Memory memory) {
  auto read = memory->historyView();
  auto view = co_await std::move(read);
  co_return view;
}

Task<void> appendMessage(Memory memory, ChatMessage message) {
  auto edit = memory->appendMessage(std::move(message));
  co_await std::move(edit);
}

Task<void> updateMessage(Memory memory, std::int64_t intId, std::function<void(ChatMessage&)> change) {
  auto edit = memory->updateMessage(intId, std::move(change));
  co_await std::move(edit);
}

Task<void> appendContent(Memory memory, std::int64_t intId, std::optional<std::string> chunk,
                         ChatMessage::MessageStatus status) {
  auto edit = memory->appendContent(intId, std::move(chunk), status);
  co_await std::move(edit);
}

Task<void> editHistory(Memory memory, std::function<void(std::vector<ChatMessage>&)> change) {
  auto edit = memory->editHistory(std::move(change));
  co_await std::move(edit);
}

// The preparation is awaited before messages() is read; the other order would return the window as
// it stood before preparing.
Task<std::vector<ChatMessage>> prepareForSending(Memory memory) {
  auto prepare = memory->prepareForSending();
  co_await std::move(prepare);
  auto read = memory->messages();
  auto window = co_await std::move(read);
  co_return window;
}

// Looks at the last entry, not at the highest number. With a last intId of 7, the Taskweave road
// numbers a new question 8 and its answer 9; an empty history gives 0, hence 1 and 2.
Numbering numbering(const std::vector<ChatMessage>& history) {
  if (history.empty()) return {};
  return {history.back().intId, history.back().conversationId};
}

// The pointer leads into `history` and is valid only while that vector lives unchanged. Of several
// entries with the same number the earliest is returned, and null when there is none.
const ChatMessage* firstWithIntId(const std::vector<ChatMessage>& history, std::int64_t intId) {
  for (const auto& entry : history) {
    if (entry.intId == intId) return &entry;
  }
  return nullptr;
}

std::string newUUIDString() {
  return makeUUIDString();
}

std::string languageName(const EditorInformation& editor) {
  return editor.language.rawValue();
}

// A string that pathOfFileURL cannot turn into a path comes back unchanged.
std::string pathOfURL(const std::string& url) {
  const auto path = pathOfFileURL(url);
  return path ? path->string() : url;
}

// With `whitespace` false, a line break followed by two spaces and x gives the two spaces and x,
// so indentation survives; with true it gives x alone. Text made only of the stripped characters
// gives an empty string.
std::string trimmed(std::string_view text, bool whitespace) {
  const char* characters = whitespace ? " \t\r\n" : "\r\n";
  const auto first = text.find_first_not_of(characters);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(characters);
  return std::string(text.substr(first, last - first + 1));
}

// Only line breaks are trimmed here, so a text of spaces alone would still make a block. The
// Taskweave road strips spaces and tabs beforehand, so such a selection arrives empty and yields
// none.
std::optional<std::string> makeCodeBlock(const std::optional<std::string>& code,
                                         const std::optional<std::string>& language) {
  if (!code || !language) return std::nullopt;
  const auto body = trimmed(*code, false);
  if (body.empty()) return std::nullopt;
  return "\n```" + *language + "\n" + body + "\n```\n";
}

CodeSuggestion acceptedCodeSuggestion(std::string code, std::string answerId,
                                      const std::optional<EditorInformation>& editor) {
  CodeSuggestion suggestion{.text = std::move(code),
                            .fileURL = std::nullopt,
                            .position = CursorPosition{0, 0},
                            .uuid = std::move(answerId),
                            .range = CursorRange(CursorPosition{1, 0}, CursorPosition{1, 0}),
                            .cursorLeftCode = ""};
  // Each early return keeps the defaults for what is unknown: an editor without content supplies
  // just the URL, and content without selections adds the caret but leaves the range.
  if (!editor) return suggestion;
  suggestion.fileURL = editor->documentURL;
  if (!editor->editorContent) return suggestion;
  suggestion.position = editor->editorContent->cursorPosition;
  if (!editor->editorContent->selections.empty())
    suggestion.range = editor->editorContent->selections.front();
  return suggestion;
}

void addTelemetryEvent(std::string name, std::string reserve) {
  Tracker::shared().addEvent(std::move(name), std::nullopt, std::move(reserve), std::nullopt);
}

}  // namespace tarvix::chat_steps
