// The history edits every chat memory offers, each one `editHistory` call.
#include "ChatService/ChatMemory.h"

#include "Preferences/UserDefaultsStore.h"

#include <algorithm>

namespace tarvix {
namespace {

// Searches from the front, so among duplicates the earliest entry wins. The type of the key picks
// the field: a string is compared with `id`, a number with `intId`. The pointer leads into the
// vector and holds only until the list is resized or reallocated.
template <class Key>
ChatMessage* firstMatching(std::vector<ChatMessage>& history, const Key& key) {
  const auto found = std::find_if(history.begin(), history.end(), [&key](const ChatMessage& message) {
    if constexpr (std::is_same_v<Key, std::string>) {
      return message.id == key;
    } else {
      return message.intId == key;
    }
  });
  return found == history.end() ? nullptr : &*found;
}

ChatMemory::MessageEdit appendingChunk(std::optional<std::string> chunk, ChatMessage::MessageStatus status) {
  // The chunk goes in before the status, because `setStatus` may call the completion handler,
  // which would otherwise see the answer without its last piece. With no chunk only the status
  // changes.
  return [chunk = std::move(chunk), status](ChatMessage& message) {
    if (chunk) message.appendContent(*chunk);
    message.setStatus(status);
  };
}

}  // namespace

Task<void> ChatMemory::appendMessage(ChatMessage message) {
  // `mutable` lets the closure move the message into the history instead of copying it, so the
  // closure is good for a single run.
  return editHistory([message = std::move(message)](std::vector<ChatMessage>& history) mutable {
    if (auto* existing = firstMatching(history, message.id)) {
      *existing = std::move(message);
    } else {
      history.push_back(std::move(message));
    }
  });
}

Task<void> ChatMemory::removeMessages(std::string id) {
  return editHistory([id = std::move(id)](std::vector<ChatMessage>& history) {
    std::erase_if(history, [&id](const ChatMessage& message) { return message.id == id; });
  });
}

Task<void> ChatMemory::editMessage(MessageKey key, MessageEdit change) {
  return editHistory([key = std::move(key), change = std::move(change)](std::vector<ChatMessage>& history) {
    ChatMessage* message =
        std::visit([&history](const auto& value) { return firstMatching(history, value); }, key);
    // With no match `change` is not run, yet `editHistory` has still been entered and counts the
    // call as a change.
    if (message) change(*message);
  });
}

Task<void> ChatMemory::removeAllMessages() {
  return editHistory([](std::vector<ChatMessage>& history) { history.clear(); });
}

Task<void> ChatMemory::updateMessage(std::string id, MessageEdit change) {
  // Passes through the virtual `editMessage`, so a memory that overrides it serves this edit, and
  // the `appendContent` and `replaceContent` ones, in its own faster way.
  return editMessage(std::move(id), std::move(change));
}

Task<void> ChatMemory::updateMessage(std::int64_t intId, MessageEdit change) {
  return editMessage(intId, std::move(change));
}

Task<void> ChatMemory::appendContent(std::string id, std::optional<std::string> chunk,
                                     ChatMessage::MessageStatus status) {
  return editMessage(std::move(id), appendingChunk(std::move(chunk), status));
}

Task<void> ChatMemory::appendContent(std::int64_t intId, std::optional<std::string> chunk,
                                     ChatMessage::MessageStatus status) {
  return editMessage(intId, appendingChunk(std::move(chunk), status));
}

Task<void> ChatMemory::replaceContent(std::int64_t intId, std::optional<std::string> content,
                                      ChatMessage::MessageStatus status,
                                      std::optional<std::vector<JSON>> contentChunk) {
  return editMessage(intId, [content = std::move(content), status,
                             contentChunk = std::move(contentChunk)](ChatMessage& message) {
    message.setContent(content);
    // Comes after the content so that a completion handler fired here reads the new text;
    // `contentChunk` still has its earlier value at that moment.
    message.setStatus(status);
    // An absent list clears the earlier one. The captures are const in this closure, so the values
    // are copied and not moved.
    message.contentChunk = contentChunk;
  });
}

std::int64_t UserPreferenceChatConfiguration::maxMessageCount() const {
  return value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::chatMaxMessageCount);
}

}  // namespace tarvix
