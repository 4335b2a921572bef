// For tests: stand-ins for the chat service and the chat page; every call is written into
// one shared list ("chat.made 1", "chat.shutdown 1", "chat.accepted 1 m1 code", "page.event
// editorChangedEvent {...}"), and the providers keep the callbacks the controller installs so that a
// test can press the page's buttons.
#pragma once

#include "ChatPanel/ChatPanelInterfaces.h"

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

class RecordingChatService final : public ChatPanelService {
 public:
  RecordingChatService(std::shared_ptr<ChatRecording> recording, int number)
      : recording_(std::move(recording)), number_(number) {}
  void shutdown() override;
  Task<void> notifyChatCodeAccepted(std::string messageIdentifier, std::string code) override;
  int number() const { return number_; }

  /// What `readState()` answers: the value at the moment the read starts.
  ChatPanelState state;
  /// When set, the next read takes it and finishes only once it is set.
  std::shared_ptr<Promise<void>> holdNextRead;
  /// What `fetchEngineWebViewInitData()` answers.
  std::optional<std::vector<JSON>> engineInitData;
  std::vector<std::string> openAndRecentFiles;

  // Each operation adds "chat.<operation> <number> <arguments separated by |>", absent ones as "nil".
  Subscription observeChanges(std::function<void()> onChange) override;
  void notifyChange() override;
  Task<ChatPanelState> readState() override;
  Task<void> sendTaskweaveMessage(std::string content, std::string agent, std::optional<std::string> slash,
                                  std::vector<KnowledgeList> knowledgeList, bool intentRecognition) override;
  Task<void> sendPluginMessage(std::string content, std::string agent, std::optional<std::string> slash,
                               std::vector<KnowledgeList> knowledgeList) override;
  Task<void> send(std::string content, std::optional<std::string> agent, std::optional<std::string> slash,
                  bool sendsContentUnchanged) override;
  Task<void> handleCustomCommand(CustomCommand command) override;
  Task<void> stopReceivingMessage() override;
  Task<void> clearHistory() override;
  Task<void> deleteMessage(std::string id) override;
  Task<void> resendMessage(std::string id) override;
  Task<std::optional<std::vector<JSON>>> fetchEngineWebViewInitData() override;
  Task<std::optional<JSON>> handleTaskweaveAPIProxy(std::string api, std::optional<JSON> params) override;
  std::vector<std::string> getOpenAndRecentFiles() override;

 private:
  static Task<void> record(std::shared_ptr<ChatRecording> recording, std::string entry);
  static Task<ChatPanelState> heldRead(ChatPanelState state, std::shared_ptr<Promise<void>> hold);
  void add(const std::string& operation, const std::vector<std::string>& arguments);
  Task<void> recorded(const std::string& operation, const std::vector<std::string>& arguments);
  std::shared_ptr<ChatRecording> recording_;
  int number_;
  ObjectWillChange willChange_;
};

/// A back end of stand-ins: services and providers numbered in the order made; the page's editor
/// context is `editorContext`.
ChatBackEnd recordingChatBackEnd(std::shared_ptr<ChatRecording> recording,
                                 std::optional<JSON> editorContext = std::nullopt);

}  // namespace tarvix
