// The context-aware memory: the prompt composition before a request, forwarding otherwise.
#include "ChatService/ContextAwareAutoManagedChatMemory.h"

namespace tarvix {

std::shared_ptr<ContextAwareAutoManagedChatMemory> ContextAwareAutoManagedChatMemory::make() {
  return make(sharedChatContextCollectors());
}

std::shared_ptr<ContextAwareAutoManagedChatMemory> ContextAwareAutoManagedChatMemory::make(
    std::vector<std::shared_ptr<ChatContextCollector>> contextCollectors) {
  return std::shared_ptr<ContextAwareAutoManagedChatMemory>(
      new ContextAwareAutoManagedChatMemory(std::move(contextCollectors)));
}

// The controller is given the same inner memory, so the system text it sets lands in the
// conversation this class forwards to. `memory_` must stay declared before `contextController_`:
// members are initialised in declaration order, and the controller copies the pointer.
ContextAwareAutoManagedChatMemory::ContextAwareAutoManagedChatMemory(
    std::vector<std::shared_ptr<ChatContextCollector>> contextCollectors)
    : memory_(AutoManagedChatMemory::make("", std::make_shared<UserPreferenceChatConfiguration>())),
      contextController_(memory_, std::move(contextCollectors)) {}

void ContextAwareAutoManagedChatMemory::setChatService(std::weak_ptr<ChatMemoryOwner> chatService) {
  std::lock_guard lock(mutex_);
  chatService_ = std::move(chatService);
}

// The returned strong reference keeps the owner alive while the caller uses it. It is null when no
// owner was linked or when it is already gone.
std::shared_ptr<ChatMemoryOwner> ContextAwareAutoManagedChatMemory::chatService() const {
  std::lock_guard lock(mutex_);
  return chatService_.lock();
}

Task<std::vector<ChatMessage>> ContextAwareAutoManagedChatMemory::history() {
  return memory_->history();
}

Task<std::shared_ptr<const std::vector<ChatMessage>>> ContextAwareAutoManagedChatMemory::historyView() {
  return memory_->historyView();
}

Task<std::vector<ChatMessage>> ContextAwareAutoManagedChatMemory::messages() {
  return memory_->messages();
}

Task<void> ContextAwareAutoManagedChatMemory::editHistory(HistoryEdit edit) {
  return memory_->editHistory(std::move(edit));
}

Task<void> ContextAwareAutoManagedChatMemory::appendMessage(ChatMessage message) {
  return memory_->appendMessage(std::move(message));
}

Task<void> ContextAwareAutoManagedChatMemory::removeMessages(std::string id) {
  return memory_->removeMessages(std::move(id));
}

Task<void> ContextAwareAutoManagedChatMemory::editMessage(MessageKey key, MessageEdit change) {
  return memory_->editMessage(std::move(key), std::move(change));
}

// The work runs in a static coroutine that holds a strong reference, so this object outlives every
// suspension even if the caller drops it. The object must therefore be owned by a `shared_ptr`;
// otherwise `shared_from_this()` throws.
Task<void> ContextAwareAutoManagedChatMemory::prepareForSending() {
  return prepare(shared_from_this());
}

Task<void> ContextAwareAutoManagedChatMemory::prepare(
    std::shared_ptr<ContextAwareAutoManagedChatMemory> self) {
  std::string question;
  {
    // The block releases the shared history view before the later steps change the memory.
    const auto history = co_await self->memory_->historyView();
    // Walks back from the newest entry. With user "A", assistant "B", user "C", assistant "D" it
    // picks "C". A newest user message without content gives "", not the text of an older one.
    for (auto entry = history->rbegin(); entry != history->rend(); ++entry) {
      if (entry->role != ChatMessage::Role::user) continue;
      question = entry->content().value_or("");
      break;
    }
  }
  const auto owner = self->chatService();
  // The line break is added in every case: "S" and "E" give "S\nE", and a missing owner gives
  // "\n".
  std::string prompt = owner ? owner->systemPrompt() : "";
  prompt += "\n";
  prompt += owner ? owner->extraSystemPrompt() : "";
  // The new system text must be in place before the inner memory does its own preparation, which
  // then works on the conversation as it will be sent.
  co_await self->contextController_.prepareContext(std::move(prompt), std::move(question));
  co_await self->memory_->prepareForSending();
}

}  // namespace tarvix
