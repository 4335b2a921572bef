// What the widget controller needs of the chat service and the chat panel while the chat panel is in
// use: a chat service it creates when the panel opens and shuts down when it closes, the chat page's
// provider built for that service (ChatWebProvider.h), the chat window's model (ChatWindowViewModel.h),
// and the bridge that tells the page about editor changes. RecordingChat.h has stand-ins for the
// chat service that record what the controller asks. Main executor only.
#pragma once

#include "Concurrency/Concurrency.h"
#include "JSONCoding/JSONCoding.h"
#include "Observation/Observation.h"
#include "SuggestionWidget/ChatWindowViewModel.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix {

/// The chat back end while the chat panel is in use.
class ChatService {
 public:
  virtual ~ChatService() = default;
  /// Drops the chat engine; nothing is being received afterwards.
  virtual void shutdown() = 0;
  /// Reports the code of a chat message to the completion agent as accepted, as a suggestion built
  /// from the focused editor's document and selection.
  virtual Task<void> notifyChatCodeAccepted(std::string messageIdentifier, std::string code) = 0;
  /// Called with each error the chat service reports.
  std::function<void(std::string)> onErrorOccured;
};

/// How the controller reaches the chat: made by the chat service and chat panel, or by the stand-ins.
struct ChatBackEnd {
  std::function<std::shared_ptr<ChatService>()> makeChatService;
  /// The page's provider for a chat service, its callbacks wired to that service.
  std::function<std::shared_ptr<ChatWebProvider>(std::shared_ptr<ChatService>)> makeChatWebProvider;
  /// The page's record of the focused editor; none without an editor.
  std::function<std::optional<JSON>()> chatPageEditorContext;
  /// Sends one event with its data to the chat page.
  std::function<void(std::string event, JSON data)> sendEvent;
};

}  // namespace tarvix
