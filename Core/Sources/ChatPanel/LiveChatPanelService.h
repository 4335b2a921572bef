// `LiveChatPanelService`: the chat panel's view of the chat service. The roads and the stop run on
// the chat service's actor; the mirrored values are read where they change (the conversation on
// the memory's actor, the receiving state and the prompts on the chat service's actor).
// `liveChatBackEnd()` is what the service's widget controller opens the chat panel with.
#pragma once

#include "ChatPanel/ChatPanelInterfaces.h"

#include <memory>

namespace tarvix {

class ChatService;

class LiveChatPanelService final : public ChatPanelService {
 public:
  explicit LiveChatPanelService(std::shared_ptr<ChatService> service);
  const std::shared_ptr<ChatService>& service() const { return service_; }

  void shutdown() override;
  Task<void> notifyChatCodeAccepted(std::string messageIdentifier, std::string code) override;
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
  std::shared_ptr<ChatService> service_;
};

/// The chat services `makeService` makes (the product's by default) and the chat page wired to
/// them, with the page's editor record and its bridge.
ChatBackEnd liveChatBackEnd(std::function<std::shared_ptr<ChatService>()> makeService = {});

}  // namespace tarvix
