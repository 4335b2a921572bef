// The memory actor: every member enters the strand and works on the state there.
#include "ChatService/AutoManagedChatMemory.h"

#include "Foundation/UUID.h"
#include "Preferences/UserDefaultsStore.h"

#include <algorithm>
#include <cassert>

namespace tarvix {

std::vector<ChatMessage> selectSendingMessages(const std::vector<ChatMessage>& history,
                                               std::int64_t maxCount) {
  std::vector<ChatMessage> selection;
  for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
    if (maxCount > 0 && static_cast<std::int64_t>(selection.size()) >= maxCount) break;
    if (!entry->content() || entry->content()->empty()) continue;
    if (selection.empty() ? entry->role != ChatMessage::Role::assistant
                          : entry->role == selection.back().role)
      continue;
    selection.push_back(*entry);
  }
  if (!selection.empty() && selection.back().role == ChatMessage::Role::assistant) selection.pop_back();
  std::reverse(selection.begin(), selection.end());
  return selection;
}

std::shared_ptr<AutoManagedChatMemory> AutoManagedChatMemory::make(
    std::string systemPrompt, std::shared_ptr<const ChatConfiguration> configuration) {
  return std::shared_ptr<AutoManagedChatMemory>(
      new AutoManagedChatMemory(std::move(systemPrompt), std::move(configuration)));
}

AutoManagedChatMemory::AutoManagedChatMemory(std::string systemPrompt,
                                             std::shared_ptr<const ChatConfiguration> configuration)
    : state_{.messages = {},
             .systemPrompt =
                 ChatMessage(makeUUIDString(), ChatMessage::Role::system, ChatMessage::MessageStatus::success,
                             ChatMessage::MessageType::session, std::move(systemPrompt)),
             .history = std::make_shared<std::vector<ChatMessage>>(),
             .configuration = std::move(configuration),
             .onHistoryChange = [] {}} {}

std::vector<ChatMessage>& AutoManagedChatMemory::State::writableHistory() {
  // Views are made only on the actor, so a count of 1 cannot grow meanwhile.
  if (history.use_count() > 1) history = std::make_shared<std::vector<ChatMessage>>(*history);
  return *history;
}

template <class Work, class R>
Task<R> AutoManagedChatMemory::enter(std::shared_ptr<AutoManagedChatMemory> self, Work work) {
  const ExecutorRef executor = self->executor();
  co_return co_await runOn(executor, runHere(std::move(self), std::move(work)));
}

template <class Work, class R>
Task<R> AutoManagedChatMemory::runHere(std::shared_ptr<AutoManagedChatMemory> self, Work work) {
  assert(self->actor_.isIsolated());
  co_return work(self->state_);
}

Task<std::vector<ChatMessage>> AutoManagedChatMemory::messages() {
  return enter(shared_from_this(), [](State& state) { return state.messages; });
}

Task<void> AutoManagedChatMemory::editHistory(HistoryEdit edit) {
  return enter(shared_from_this(), [edit = std::move(edit)](State& state) {
    edit(state.writableHistory());
    state.onHistoryChange();
  });
}

Task<void> AutoManagedChatMemory::prepareForSending() {
  return enter(shared_from_this(), [](State& state) {
    const auto maxCount = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::chatMaxMessageCount);
    state.messages = tarvix::selectSendingMessages(*state.history, maxCount);
  });
}

Task<ChatMessage> AutoManagedChatMemory::systemPrompt() {
  return enter(shared_from_this(), [](State& state) { return state.systemPrompt; });
}

Task<void> AutoManagedChatMemory::setSystemPrompt(ChatMessage systemPrompt) {
  return enter(shared_from_this(),
               [systemPrompt = std::move(systemPrompt)](State& state) { state.systemPrompt = systemPrompt; });
}

Task<void> AutoManagedChatMemory::setSystemPromptText(std::string text) {
  return enter(shared_from_this(),
               [text = std::move(text)](State& state) { state.systemPrompt.setContent(text); });
}

Task<std::vector<ChatMessage>> AutoManagedChatMemory::history() {
  return enter(shared_from_this(), [](State& state) { return *state.history; });
}

Task<std::shared_ptr<const std::vector<ChatMessage>>> AutoManagedChatMemory::historyView() {
  return enter(shared_from_this(),
               [](State& state) { return std::shared_ptr<const std::vector<ChatMessage>>(state.history); });
}

Task<void> AutoManagedChatMemory::setHistory(std::vector<ChatMessage> history) {
  return enter(shared_from_this(), [history = std::move(history)](State& state) mutable {
    state.history = std::make_shared<std::vector<ChatMessage>>(std::move(history));
    state.onHistoryChange();
  });
}

Task<std::shared_ptr<const ChatConfiguration>> AutoManagedChatMemory::configuration() {
  return enter(shared_from_this(), [](State& state) { return state.configuration; });
}

Task<void> AutoManagedChatMemory::setConfiguration(std::shared_ptr<const ChatConfiguration> configuration) {
  return enter(shared_from_this(), [configuration = std::move(configuration)](State& state) {
    state.configuration = configuration;
  });
}

Task<std::vector<ChatMessage>> AutoManagedChatMemory::selectSendingMessages(std::int64_t maxCount) {
  return enter(shared_from_this(),
               [maxCount](State& state) { return tarvix::selectSendingMessages(*state.history, maxCount); });
}

void AutoManagedChatMemory::setHistoryChangeHandler(std::function<void()> handler) {
  std::weak_ptr<AutoManagedChatMemory> weak = weak_from_this();
  executor()->post([weak, handler = std::move(handler)]() mutable {
    if (auto self = weak.lock()) {
      assert(self->actor_.isIsolated());
      self->state_.onHistoryChange = handler ? std::move(handler) : [] {};
    }
  });
}

}  // namespace tarvix
