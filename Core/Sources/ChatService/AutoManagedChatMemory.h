// `AutoManagedChatMemory`: the actor that owns a chat conversation: the whole `history`, the
// `systemPrompt` message, and the trimmed `messages` prepared for the next request.
//
// Threading: an actor on a strand of its own; every member that reads or writes state is entered
// with `co_await` and runs there, `editHistory`'s closures included. The history-change handler runs
// there too, at the end of each change, and the messages' completion handlers run inside the status
// assignment wherever it happens: neither may await the memory (they post and return).
// `setHistoryChangeHandler` is the one member that does not wait.
//
// The history is held behind a shared pointer so that a read-only view of it costs nothing however
// long the conversation grows: a change made while a view is still held copies the list first, so a
// view never sees a later change. The actor also knows where each id's entries are, so that the
// edits of one message find it without walking the conversation; a change of any other kind makes it
// look again at its next such edit.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "ChatService/ChatMemory.h"

namespace tarvix {

/// The messages worth sending, newest back to oldest: skip empty ones, start at an assistant answer,
/// then take alternating roles, at most `maxCount` of them (no limit for 0 or less); an assistant
/// answer left oldest is dropped. Oldest first.
std::vector<ChatMessage> selectSendingMessages(const std::vector<ChatMessage>& history,
                                               std::int64_t maxCount);

class AutoManagedChatMemory final : public ChatMemory,
                                    public std::enable_shared_from_this<AutoManagedChatMemory> {
 public:
  /// The system message is a new `system` message of type `session`, status `success`, chatId "",
  /// intId 0 and the given text.
  static std::shared_ptr<AutoManagedChatMemory> make(std::string systemPrompt,
                                                     std::shared_ptr<const ChatConfiguration> configuration);

  const ExecutorRef& executor() const { return actor_.executor(); }

  Task<std::vector<ChatMessage>> messages() override;
  Task<void> editHistory(HistoryEdit edit) override;
  /// `messages` = `selectSendingMessages` with the setting ChatMaxMessageCount read now.
  Task<void> prepareForSending() override;
  Task<void> appendMessage(ChatMessage message) override;
  Task<void> removeMessages(std::string id) override;
  Task<void> editMessage(MessageKey key, MessageEdit change) override;

  Task<ChatMessage> systemPrompt();
  Task<void> setSystemPrompt(ChatMessage systemPrompt);
  /// Sets the system message's content (which clears its token count).
  Task<void> setSystemPromptText(std::string text);
  Task<std::vector<ChatMessage>> history();
  /// The history as it is now, without copying it; later changes never reach the view.
  Task<std::shared_ptr<const std::vector<ChatMessage>>> historyView();
  /// Calls the history-change handler once.
  Task<void> setHistory(std::vector<ChatMessage> history);
  Task<std::shared_ptr<const ChatConfiguration>> configuration();
  Task<void> setConfiguration(std::shared_ptr<const ChatConfiguration> configuration);
  /// `selectSendingMessages` over the history; changes nothing.
  Task<std::vector<ChatMessage>> selectSendingMessages(std::int64_t maxCount);

  /// Any thread, without waiting: the handler replaces the current one once a task on the actor ran.
  void setHistoryChangeHandler(std::function<void()> handler);

 private:
  AutoManagedChatMemory(std::string systemPrompt, std::shared_ptr<const ChatConfiguration> configuration);

  struct State {
    std::vector<ChatMessage> messages;
    ChatMessage systemPrompt;
    std::shared_ptr<std::vector<ChatMessage>> history;
    std::shared_ptr<const ChatConfiguration> configuration;
    std::function<void()> onHistoryChange;

    /// The history to change in place: the shared list, or a copy of it while a view is held.
    std::vector<ChatMessage>& writableHistory();

    // The positions of each id's entries, in order; valid until a change of another kind.
    std::unordered_map<std::string, std::set<std::size_t>> positions;
    bool positionsValid = false;
    /// The first position of `id`, the positions made anew when they are not valid.
    std::optional<std::size_t> firstPosition(const std::string& id);
  };
  template <class Work, class R = std::invoke_result_t<Work, State&>>
  static Task<R> enter(std::shared_ptr<AutoManagedChatMemory> self, Work work);
  template <class Work, class R = std::invoke_result_t<Work, State&>>
  static Task<R> runHere(std::shared_ptr<AutoManagedChatMemory> self, Work work);

  Actor actor_;
  // On the actor only.
  State state_;
};

}  // namespace tarvix
