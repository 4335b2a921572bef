// `ContextAwareAutoManagedChatMemory`: the chat service's conversation. It wraps the memory actor
// and, before a request, composes the system prompt from its owner's two prompt texts, runs the
// context step over the newest question and trims the history to the configured length.
//
// `ChatMemoryOwner` is what the memory reads of its owner (the chat service): its prompt texts,
// through a weak reference, so an owner that is gone reads as "".
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ChatService/AutoManagedChatMemory.h"
#include "ChatService/DynamicContextController.h"

namespace tarvix {

class ChatMemoryOwner {
 public:
  virtual ~ChatMemoryOwner() = default;
  /// Both are read from the memory's callers' tasks: any thread.
  virtual std::string systemPrompt() const = 0;
  virtual std::string extraSystemPrompt() const = 0;
};

class ContextAwareAutoManagedChatMemory final
    : public ChatMemory,
      public std::enable_shared_from_this<ContextAwareAutoManagedChatMemory> {
 public:
  /// Over the process's collectors: an inner memory with system text "" and the user-preference
  /// configuration, a controller with no default scopes, no owner.
  static std::shared_ptr<ContextAwareAutoManagedChatMemory> make();
  /// The same over other collectors (tests).
  static std::shared_ptr<ContextAwareAutoManagedChatMemory> make(
      std::vector<std::shared_ptr<ChatContextCollector>> contextCollectors);

  const std::shared_ptr<AutoManagedChatMemory>& memory() const { return memory_; }
  DynamicContextController& contextController() { return contextController_; }

  /// Links the owner (held weakly). Any thread.
  void setChatService(std::weak_ptr<ChatMemoryOwner> chatService);
  std::shared_ptr<ChatMemoryOwner> chatService() const;

  Task<std::vector<ChatMessage>> history();
  /// The history without a copy (see `AutoManagedChatMemory::historyView`).
  Task<std::shared_ptr<const std::vector<ChatMessage>>> historyView();
  Task<std::vector<ChatMessage>> messages() override;
  Task<void> editHistory(HistoryEdit edit) override;
  Task<void> appendMessage(ChatMessage message) override;
  Task<void> removeMessages(std::string id) override;
  Task<void> editMessage(MessageKey key, MessageEdit change) override;
  /// The prompt "<systemPrompt>\n<extraSystemPrompt>" and the newest user message's text go through
  /// the context step; then `messages` is trimmed with ChatMaxMessageCount.
  Task<void> prepareForSending() override;

 private:
  ContextAwareAutoManagedChatMemory(std::vector<std::shared_ptr<ChatContextCollector>> contextCollectors);
  static Task<void> prepare(std::shared_ptr<ContextAwareAutoManagedChatMemory> self);

  std::shared_ptr<AutoManagedChatMemory> memory_;
  DynamicContextController contextController_;
  mutable std::mutex mutex_;
  std::weak_ptr<ChatMemoryOwner> chatService_;
};

}  // namespace tarvix
