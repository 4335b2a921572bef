// `ChatMemory`: what the chat routes hold a conversation through, and the edits they make to it.
// Every edit is one change of the history (one `editHistory` call, unless a memory gives the edit a
// form of its own), so each fires the memory's history-change handler exactly once, also when nothing
// matched; none of them fails.
//
// `ChatConfiguration` and `UserPreferenceChatConfiguration`: the chat settings value a memory keeps.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ChatService/ChatMessage.h"
#include "Concurrency/Concurrency.h"

namespace tarvix {

class ChatMemory {
 public:
  using HistoryEdit = std::function<void(std::vector<ChatMessage>&)>;
  using MessageEdit = std::function<void(ChatMessage&)>;

  virtual ~ChatMemory() = default;

  /// The list prepared for the next request, oldest first.
  virtual Task<std::vector<ChatMessage>> messages() = 0;
  /// Runs `edit` on the whole history in place, on the memory's actor.
  virtual Task<void> editHistory(HistoryEdit edit) = 0;
  /// Brings `messages` (and, in the context-aware memory, the system message) up to date.
  virtual Task<void> prepareForSending() = 0;

  // The edits. The returned task holds what it needs; the memory may be released before it runs
  // only if its owner no longer awaits it. The three virtual ones are what the others are made of; a
  // memory may give them a faster form with the same effect (the memory actor finds a message by its
  // id without walking the conversation).

  /// An entry's `id`, or its `intId`.
  using MessageKey = std::variant<std::string, std::int64_t>;
  /// Replaces the entry of the same `id` in place, else appends.
  virtual Task<void> appendMessage(ChatMessage message);
  /// Removes every entry with this `id`.
  virtual Task<void> removeMessages(std::string id);
  /// Runs `change` on the first entry with this key.
  virtual Task<void> editMessage(MessageKey key, MessageEdit change);
  Task<void> removeAllMessages();
  /// Runs `change` on the first entry with this `id`.
  Task<void> updateMessage(std::string id, MessageEdit change);
  /// Runs `change` on the first entry with this `intId`.
  Task<void> updateMessage(std::int64_t intId, MessageEdit change);
  /// On the first entry with this `id`: appends `chunk` when present, then sets `status`.
  Task<void> appendContent(std::string id, std::optional<std::string> chunk,
                           ChatMessage::MessageStatus status);
  /// The same, matched by `intId`.
  Task<void> appendContent(std::int64_t intId, std::optional<std::string> chunk,
                           ChatMessage::MessageStatus status);
  /// On the first entry with this `intId`: `content`, then `status`, then `contentChunk` as given.
  Task<void> replaceContent(std::int64_t intId, std::optional<std::string> content,
                            ChatMessage::MessageStatus status, std::optional<std::vector<JSON>> contentChunk);
};

class ChatConfiguration {
 public:
  virtual ~ChatConfiguration() = default;
  virtual std::int64_t maxMessageCount() const = 0;
  virtual std::int64_t fixedCount() const = 0;
};

/// `maxMessageCount` reads the setting ChatMaxMessageCount at every call; `fixedCount` is 300.
class UserPreferenceChatConfiguration final : public ChatConfiguration {
 public:
  std::int64_t maxMessageCount() const override;
  std::int64_t fixedCount() const override { return 300; }
};

}  // namespace tarvix
