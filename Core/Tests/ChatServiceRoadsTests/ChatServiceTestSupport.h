// What the chat service's tests share: entering the chat actor, reading the conversation, waiting on
// the main executor for what the service's other threads do.
#pragma once

#include "ChatService/ChatService.h"
#include "ChatService/ChatServiceActor.h"

#include <gtest/gtest.h>

namespace tarvix::testing {

template <class T>
Task<T> onChatActor(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await runOn(ChatServiceActor::executor(), std::move(task));
  } else {
    auto result = co_await runOn(ChatServiceActor::executor(), std::move(task));
    co_return result;
  }
}

/// Runs a chat operation on the chat actor from the test's thread; its error is rethrown.
template <class T>
T onChat(Task<T> task) {
  return runOnMainUntilDone(onChatActor(std::move(task)));
}

inline std::vector<ChatMessage> historyOf(const ChatService& chat) {
  return runOnMainUntilDone(chat.memory()->history());
}

/// Drives the main executor until `done` holds (bounded in real time).
inline bool until(const std::function<bool()>& done) {
  return MainExecutor::shared()->runUntil(done, std::chrono::seconds(20));
}

/// Waits until no reply is in flight.
inline bool replyEnded(const ChatService& chat) {
  return until([&] { return !chat.isReceivingMessage.get(); });
}

inline const ChatMessage* withIntId(const std::vector<ChatMessage>& history, std::int64_t intId) {
  for (const auto& entry : history) {
    if (entry.intId == intId) return &entry;
  }
  return nullptr;
}

}  // namespace tarvix::testing
