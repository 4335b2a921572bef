// What the chat service's roads and operations share (private to the module): the visits to the
// conversation memory, the fresh ids, the snapshot's values the roads send, and the telemetry.
#pragma once

#include "ChatService/ChatMessage.h"
#include "ChatService/ContextAwareAutoManagedChatMemory.h"
#include "EditorModel/CodeSuggestion.h"
#include "EditorModel/EditorInformation.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::chat_steps {

using Memory = std::shared_ptr<ContextAwareAutoManagedChatMemory>;

// Each is one visit to the memory's actor; every change fires the history-change handler once.
Task<std::vector<ChatMessage>> history(Memory memory);
/// The history without a copy; hold it no longer than needed (a change made meanwhile copies it).
Task<std::shared_ptr<const std::vector<ChatMessage>>> historyView(Memory memory);
Task<void> appendMessage(Memory memory, ChatMessage message);
Task<void> updateMessage(Memory memory, std::int64_t intId, std::function<void(ChatMessage&)> change);
Task<void> appendContent(Memory memory, std::int64_t intId, std::optional<std::string> chunk,
                         ChatMessage::MessageStatus status);
Task<void> editHistory(Memory memory, std::function<void(std::vector<ChatMessage>&)> change);
/// Prepares the sending window and returns it.
Task<std::vector<ChatMessage>> prepareForSending(Memory memory);

/// The last entry's intId (0 for none) and conversation id.
struct Numbering {
  std::int64_t last = 0;
  std::optional<std::int64_t> conversationId;
};
Numbering numbering(const std::vector<ChatMessage>& history);
const ChatMessage* firstWithIntId(const std::vector<ChatMessage>& history, std::int64_t intId);

std::string newUUIDString();

/// The snapshot's language as the roads send it: a built-in identifier, another language's name,
/// "plaintext".
std::string languageName(const EditorInformation& editor);
/// The path of a file URL string ("" for none).
std::string pathOfURL(const std::string& url);
/// `text` less leading and trailing line breaks (and, with `whitespace`, spaces and tabs too).
std::string trimmed(std::string_view text, bool whitespace);
/// A newline, ``` and the language, the code, ``` and a newline; none for empty code or no language.
std::optional<std::string> makeCodeBlock(const std::optional<std::string>& code,
                                         const std::optional<std::string>& language);

/// Chat code the user accepted, as the agent's accepted suggestion: at the editor's caret and first
/// selection, else at line 0, character 0 and the range line 1, character 0 to line 1, character 0.
CodeSuggestion acceptedCodeSuggestion(std::string code, std::string answerId,
                                      const std::optional<EditorInformation>& editor);

void addTelemetryEvent(std::string name, std::string reserve);

}  // namespace tarvix::chat_steps
