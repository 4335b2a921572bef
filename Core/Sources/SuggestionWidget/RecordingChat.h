// Stand-ins for the chat service and the chat page until they are built: every call is written into
// one shared list ("chat.made 1", "chat.shutdown 1", "chat.accepted 1 m1 code", "page.event
// editorChangedEvent {...}"), and the providers keep the callbacks the controller installs so that a
// test can press the page's buttons.
#pragma once

#include "SuggestionWidget/ChatPanelInterfaces.h"

#include <mutex>
#include <string>
#include <vector>

namespace tarvix {

class ChatRecording {
 public:
  void add(std::string entry);
  std::vector<std::string> entries() const;
  bool contains(const std::string& entry) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

class RecordingChatService final : public ChatService {
 public:
  RecordingChatService(std::shared_ptr<ChatRecording> recording, int number)
      : recording_(std::move(recording)), number_(number) {}
  void shutdown() override;
  Task<void> notifyChatCodeAccepted(std::string messageIdentifier, std::string code) override;
  int number() const { return number_; }

 private:
  static Task<void> record(std::shared_ptr<ChatRecording> recording, std::string entry);
  std::shared_ptr<ChatRecording> recording_;
  int number_;
};

/// A back end of stand-ins: services and providers numbered in the order made; the page's editor
/// context is `editorContext`.
ChatBackEnd recordingChatBackEnd(std::shared_ptr<ChatRecording> recording,
                                 std::optional<JSON> editorContext = std::nullopt);

}  // namespace tarvix
