// What the chat tests share: a home with fresh settings, the main executor on the test's thread, and
// short ways to build messages and to run a memory's tasks to their end.
#pragma once

#include "ChatService/ChatMessage.h"
#include "CommonTesting/TemporaryHome.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/UserDefaults.h"

#include <gtest/gtest.h>

namespace tarvix {

class ChatTestCase : public ::testing::Test {
 protected:
  ChatTestCase() {
    MainExecutor::shared()->bindToCurrentThread();
    UserDefaults::resetForTesting();
  }
  ~ChatTestCase() override { UserDefaults::resetForTesting(); }

  template <class T>
  static T run(Task<T> task) {
    return runOnMainUntilDone(std::move(task));
  }

  tarvix::testing::TemporaryHome home;
};

inline ChatMessage message(ChatMessage::Role role, std::optional<std::string> content, std::string id = "",
                           std::int64_t intId = 0) {
  if (id.empty()) id = std::string(rawValue(role)) + ":" + content.value_or("(none)");
  return ChatMessage(std::move(id), role, ChatMessage::MessageStatus::success,
                     ChatMessage::MessageType::session, std::move(content), std::nullopt, std::nullopt,
                     "chat", intId);
}
inline ChatMessage question(std::optional<std::string> content) {
  return message(ChatMessage::Role::user, std::move(content));
}
inline ChatMessage answer(std::optional<std::string> content) {
  return message(ChatMessage::Role::assistant, std::move(content));
}

}  // namespace tarvix
