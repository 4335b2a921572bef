// What the widget controller and the chat page's wiring need of the chat service while the chat
// panel is in use: a chat service the controller creates when the panel opens and shuts down when it
// closes, the chat page's provider built for that service (ChatWebProvider.h), the chat window's
// model (ChatWindowViewModel.h), and the bridge that tells the page about editor changes.
// `ChatPanelService` is the service as the panel sees it: LiveChatPanelService.h puts it over the
// chat service; tests use the recording one of SuggestionWidgetTesting. Main executor only,
// unless a member says otherwise.
#pragma once

#include "ChatPanel/ChatWindowViewModel.h"
#include "ChatService/ChatMessage.h"
#include "Concurrency/Concurrency.h"
#include "JSONCoding/JSONCoding.h"
#include "Observation/Observation.h"
#include "Preferences/CustomCommand.h"
#include "TaskweaveModel/KnowledgeList.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

/// What the page mirrors of a chat service, read together.
struct ChatPanelState {
  /// The whole conversation, in order.
  std::vector<ChatMessage> history;
  bool isReceivingMessage = false;
  std::string systemPrompt;
  std::string extraSystemPrompt;
};

/// The chat back end while the chat panel is in use.
class ChatPanelService {
 public:
  virtual ~ChatPanelService() = default;
  /// Drops the chat engine; nothing is being received afterwards.
  virtual void shutdown() = 0;
  /// Reports the code of a chat message to the completion agent as accepted, as a suggestion built
  /// from the focused editor's document and selection.
  virtual Task<void> notifyChatCodeAccepted(std::string messageIdentifier, std::string code) = 0;
  /// Called with each error the chat service reports.
  std::function<void(std::string)> onErrorOccured;

  /// `onChange` runs on the main executor after each will-change notification of the service, until
  /// the token is dropped.
  [[nodiscard]] virtual Subscription observeChanges(std::function<void()> onChange) = 0;
  /// Fires the will-change notification once.
  virtual void notifyChange() = 0;
  /// The mirrored values, each read through the actor that changes it, so a read started after a
  /// notification sees the change it announced.
  virtual Task<ChatPanelState> readState() = 0;

  // The roads and the conversation operations; callable from any executor.
  virtual Task<void> sendTaskweaveMessage(std::string content, std::string agent,
                                          std::optional<std::string> slash,
                                          std::vector<KnowledgeList> knowledgeList,
                                          bool intentRecognition) = 0;
  virtual Task<void> sendPluginMessage(std::string content, std::string agent,
                                       std::optional<std::string> slash,
                                       std::vector<KnowledgeList> knowledgeList) = 0;
  virtual Task<void> send(std::string content, std::optional<std::string> agent,
                          std::optional<std::string> slash, bool sendsContentUnchanged) = 0;
  virtual Task<void> handleCustomCommand(CustomCommand command) = 0;
  virtual Task<void> stopReceivingMessage() = 0;
  virtual Task<void> clearHistory() = 0;
  virtual Task<void> deleteMessage(std::string id) = 0;
  /// May throw.
  virtual Task<void> resendMessage(std::string id) = 0;
  /// May throw.
  virtual Task<std::optional<std::vector<JSON>>> fetchEngineWebViewInitData() = 0;
  virtual Task<std::optional<JSON>> handleTaskweaveAPIProxy(std::string api, std::optional<JSON> params) = 0;
  virtual std::vector<std::string> getOpenAndRecentFiles() = 0;
};

/// How the controller reaches the chat: made by the chat service and chat panel, or by the stand-ins.
struct ChatBackEnd {
  std::function<std::shared_ptr<ChatPanelService>()> makeChatService;
  /// The page's provider for a chat service, its callbacks wired to that service.
  std::function<std::shared_ptr<ChatWebProvider>(std::shared_ptr<ChatPanelService>)> makeChatWebProvider;
  /// The page's record of the focused editor; none without an editor.
  std::function<std::optional<JSON>()> chatPageEditorContext;
  /// Sends one event with its data to the chat page.
  std::function<void(std::string event, JSON data)> sendEvent;
};

}  // namespace tarvix
