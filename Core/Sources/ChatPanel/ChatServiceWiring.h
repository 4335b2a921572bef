// The chat page's provider wired to one chat service: the mirror that keeps the provider's history,
// receiving state and prompts in step with the service, the provider's handlers bound to the
// service, to the completion agent and to the page's bridge, and the routing of each question to the
// road that answers it.
//
// The provider never owns the service: every handler holds it weakly and does nothing (answers
// nothing, or an empty file list) once it is gone. The mirror runs one at a time: a notification
// during a run makes exactly one more run after it, and each run reads through the actors that
// change the values, so the page never ends on a history older than the service's. Main executor.
#pragma once

#include "ChatPanel/ChatPanelInterfaces.h"
#include "ChatPanel/ChatWebProvider.h"
#include "ChatPanel/WebMessage.h"
#include "ChatPanel/WebViewEvent.h"
#include "TarvixLSPService/TarvixLSPSuggestionService.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tarvix {

/// What the wiring reaches beyond the chat service; `defaults()` gives the process's.
struct ChatWiringEnvironment {
  /// The app-wide completion agent client, read at each use; none until the agent is started.
  std::function<std::shared_ptr<TarvixLSPSuggestionServiceType>()> agentClient;
  /// The current project's root; none while no Xcode runs or no project is known.
  std::function<Task<std::optional<std::filesystem::path>>()> projectRoot;
  /// Pushes an event to the chat page.
  std::function<void(WebViewEvent, std::optional<JSON>)> sendEvent;

  static ChatWiringEnvironment defaults();
};

/// A provider for `service`, its handlers installed and a first mirror run started.
std::shared_ptr<ChatWebProvider> makeChatWebProvider(
    std::shared_ptr<ChatPanelService> service,
    ChatWiringEnvironment environment = ChatWiringEnvironment::defaults());

/// Sends the page's question along the road its agent and slash choose.
Task<void> routeWebMessage(WebMessage message, std::shared_ptr<ChatPanelService> service);

/// The page's form of one message of the conversation, stamped now.
WebMessage webMessage(const ChatMessage& message);

}  // namespace tarvix
