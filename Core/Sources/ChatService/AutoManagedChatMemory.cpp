// The memory actor: every member enters the strand and works on the state there.
#include "ChatService/AutoManagedChatMemory.h"

#include "Concurrency/ExecutorCheck.h"
#include "Foundation/UUID.h"
#include "Preferences/UserDefaultsStore.h"

#include <algorithm>
#include <variant>

namespace tarvix {

// Picks an alternating run of messages, walking from newest to oldest. Messages newer than the
// last non-empty assistant reply are passed over, and of neighbours with the same role only the
// newest stays. User a, user b, assistant c, user d therefore gives b, c. A maxCount of zero or
// less means no limit.
std::vector<ChatMessage> selectSendingMessages(const std::vector<ChatMessage>& history,
                                               std::int64_t maxCount) {
  std::vector<ChatMessage> selection;
  for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
    if (maxCount > 0 && static_cast<std::int64_t>(selection.size()) >= maxCount) break;
    // Empty messages are dropped before the roles are compared, so they neither break the
    // alternation nor use up the limit.
    if (!entry->content() || entry->content()->empty()) continue;
    if (selection.empty() ? entry->role != ChatMessage::Role::assistant
                          : entry->role == selection.back().role)
      continue;
    selection.push_back(*entry);
  }
  // The list is still newest first, so the back is the oldest entry, and the result must not open
  // with an assistant message. Neighbouring roles differ, so one removal is enough. The limit was
  // applied earlier: with maxCount 3, u1, a1, u2, a2 selects a2, u2, a1 and returns only u2, a2.
  if (!selection.empty() && selection.back().role == ChatMessage::Role::assistant) selection.pop_back();
  std::reverse(selection.begin(), selection.end());
  return selection;
}

std::shared_ptr<AutoManagedChatMemory> AutoManagedChatMemory::make(
    std::string systemPrompt, std::shared_ptr<const ChatConfiguration> configuration) {
  return std::shared_ptr<AutoManagedChatMemory>(
      new AutoManagedChatMemory(std::move(systemPrompt), std::move(configuration)));
}

// The change handler starts as a function that does nothing, so members call it without testing
// for one.
AutoManagedChatMemory::AutoManagedChatMemory(std::string systemPrompt,
                                             std::shared_ptr<const ChatConfiguration> configuration)
    : state_{.messages = {},
             .systemPrompt =
                 ChatMessage(makeUUIDString(), ChatMessage::Role::system, ChatMessage::MessageStatus::success,
                             ChatMessage::MessageType::session, std::move(systemPrompt)),
             .history = std::make_shared<std::vector<ChatMessage>>(),
             .configuration = std::move(configuration),
             .onHistoryChange = [] {}} {}

// Copy on write: while a view from historyView is still held, the vector is cloned first and the
// view keeps the old contents. Changes to the history have to go through this reference.
std::vector<ChatMessage>& AutoManagedChatMemory::State::writableHistory() {
  // Views are made only on the actor, so a count of 1 cannot grow meanwhile.
  if (history.use_count() > 1) history = std::make_shared<std::vector<ChatMessage>>(*history);
  return *history;
}

// Looks an id up in an index from id to positions, rebuilt only when an earlier change marked it
// invalid. Ids may repeat: a, b, a is indexed as a at 0 and 2 and b at 1, and the answer for a is
// 0.
std::optional<std::size_t> AutoManagedChatMemory::State::firstPosition(const std::string& id) {
  if (!positionsValid) {
    positions.clear();
    for (std::size_t index = 0; index < history->size(); ++index)
      positions[(*history)[index].id].insert(index);
    positionsValid = true;
  }
  const auto found = positions.find(id);
  if (found == positions.end() || found->second.empty()) return std::nullopt;
  return *found->second.begin();
}

// Moves a piece of work onto the memory's executor. The coroutine owns a shared_ptr, so the memory
// stays alive until the work is done even if the caller lets go of it.
template <class Work, class R>
Task<R> AutoManagedChatMemory::enter(std::shared_ptr<AutoManagedChatMemory> self, Work work) {
  // Read before self is moved from in the next statement.
  const ExecutorRef executor = self->executor();
  co_return co_await runOn(executor, runHere(std::move(self), std::move(work)));
}

// The work runs to its end without an await, so no other work on the actor sees a half-made
// change.
template <class Work, class R>
Task<R> AutoManagedChatMemory::runHere(std::shared_ptr<AutoManagedChatMemory> self, Work work) {
  TARVIX_CHECK_ON_EXECUTOR(self->actor_, "the memory's actor");
  co_return work(self->state_);
}

// Returns the selection made by the last prepareForSending, empty before the first. Later history
// edits do not change it.
Task<std::vector<ChatMessage>> AutoManagedChatMemory::messages() {
  return enter(shared_from_this(), [](State& state) { return state.messages; });
}

Task<void> AutoManagedChatMemory::editHistory(HistoryEdit edit) {
  return enter(shared_from_this(), [edit = std::move(edit)](State& state) {
    edit(state.writableHistory());
    // The edit may have added, removed or renamed anything, so the index is rebuilt at the next
    // lookup.
    state.positionsValid = false;
    state.onHistoryChange();
  });
}

Task<void> AutoManagedChatMemory::prepareForSending() {
  return enter(shared_from_this(), [](State& state) {
    const auto maxCount = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::chatMaxMessageCount);
    // The qualification is needed: the member function of the same name hides the free one here.
    state.messages = tarvix::selectSendingMessages(*state.history, maxCount);
  });
}

// Replaces the first message with the same id in place, or adds the message at the end if the id
// is new.
Task<void> AutoManagedChatMemory::appendMessage(ChatMessage message) {
  return enter(shared_from_this(), [message = std::move(message)](State& state) mutable {
    auto& history = state.writableHistory();
    if (const auto position = state.firstPosition(message.id)) {
      history[*position] = std::move(message);  // the same id: the positions stay
    } else {
      // The lookup above has made the index valid, so it can be extended. This has to come before
      // the push: the current size is the new message's position, and its id is read before the
      // message is moved away.
      state.positions[message.id].insert(history.size());
      history.push_back(std::move(message));
    }
    state.onHistoryChange();
  });
}

// Removes every message with this id. An unknown id changes nothing, yet the handler still runs.
Task<void> AutoManagedChatMemory::removeMessages(std::string id) {
  return enter(shared_from_this(), [id = std::move(id)](State& state) {
    auto& history = state.writableHistory();
    const bool known = state.firstPosition(id).has_value();
    if (known) {
      const auto removed = state.positions.extract(id).mapped();
      // In a, b, c, c, removing c takes positions 2 and 3 and leaves size 2, equal to the first
      // removed position, so the index still holds. Removing b takes position 1 and leaves size 3,
      // so it does not.
      std::erase_if(history, [&id](const ChatMessage& message) { return message.id == id; });
      // Entries after a removed one moved up: unless the removed ones were the last, look again.
      if (*removed.begin() != history.size()) state.positionsValid = false;
    }
    state.onHistoryChange();
  });
}

Task<void> AutoManagedChatMemory::editMessage(MessageKey key, MessageEdit change) {
  return enter(shared_from_this(), [key = std::move(key), change = std::move(change)](State& state) {
    auto& history = state.writableHistory();
    std::optional<std::size_t> position;
    if (const auto* id = std::get_if<std::string>(&key)) {
      position = state.firstPosition(*id);
    } else {
      const auto intId = std::get<std::int64_t>(key);
      // Integer ids have no index, so this is a linear search for the first match.
      const auto found = std::find_if(history.begin(), history.end(),
                                      [intId](const ChatMessage& message) { return message.intId == intId; });
      if (found != history.end()) position = static_cast<std::size_t>(found - history.begin());
    }
    if (position) {
      auto& message = history[*position];
      // Copied because the edit may change the id, and the index entry has to be found under the
      // old one.
      const std::string before = message.id;
      change(message);
      // An edit that renames the message moves just its position: if a is at 0 and 4 and the one
      // at 4 becomes b, a keeps 0 and b gains 4. An invalid index is left alone, as the next
      // lookup rebuilds it.
      if (state.positionsValid && message.id != before) {
        auto& old = state.positions[before];
        old.erase(*position);
        if (old.empty()) state.positions.erase(before);
        state.positions[message.id].insert(*position);
      }
    }
    state.onHistoryChange();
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

// Shares the current vector instead of copying it as history() does. The extra reference makes the
// next writer clone, so the view is a fixed snapshot.
Task<std::shared_ptr<const std::vector<ChatMessage>>> AutoManagedChatMemory::historyView() {
  return enter(shared_from_this(),
               [](State& state) { return std::shared_ptr<const std::vector<ChatMessage>>(state.history); });
}

Task<void> AutoManagedChatMemory::setHistory(std::vector<ChatMessage> history) {
  return enter(shared_from_this(), [history = std::move(history)](State& state) mutable {
    // A new vector replaces the pointer, which leaves existing views untouched and avoids cloning
    // contents about to be dropped.
    state.history = std::make_shared<std::vector<ChatMessage>>(std::move(history));
    state.positionsValid = false;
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

// Computes a selection with the caller's limit and returns it without storing it in messages.
Task<std::vector<ChatMessage>> AutoManagedChatMemory::selectSendingMessages(std::int64_t maxCount) {
  return enter(shared_from_this(),
               [maxCount](State& state) { return tarvix::selectSendingMessages(*state.history, maxCount); });
}

// Returns at once, and the handler takes effect when the posted work runs on the actor. The weak
// reference keeps a pending post from prolonging the memory's life. An empty handler becomes one
// that does nothing, because calling an empty std::function would throw.
void AutoManagedChatMemory::setHistoryChangeHandler(std::function<void()> handler) {
  std::weak_ptr<AutoManagedChatMemory> weak = weak_from_this();
  executor()->post([weak, handler = std::move(handler)]() mutable {
    if (auto self = weak.lock()) {
      TARVIX_CHECK_ON_EXECUTOR(self->actor_, "the memory's actor");
      self->state_.onHistoryChange = handler ? std::move(handler) : [] {};
    }
  });
}

}  // namespace tarvix
