/*
 * Adapts the chat service to the interface the chat panel talks to, and builds the set of
 * functions the panel is opened with. Sends and the stop are wrapped so that they run on the chat
 * service's actor, while the other calls are passed straight on. State is read in two steps, first
 * the conversation from the memory and then the remaining values on the service's actor. A panel
 * normally follows changes with observeChanges() and fetches the new values with readState().
 */
#include "ChatPanel/LiveChatPanelService.h"

#include "ChatPanel/ChatPageEvents.h"
#include "ChatPanel/ChatServiceWiring.h"
#include "ChatPanel/WebViewEventListener.h"
#include "ChatService/ChatService.h"

namespace tarvix {
namespace {

using Service = std::shared_ptr<ChatService>;

// The roads and the stop run on the chat service's actor.
Task<void> onChatActor(Service service, Task<void> work) {
  // The coroutine's own copy of `service` keeps the service alive until the work has finished,
  // even if the panel has let go of it meanwhile.
  co_await runOn(ChatServiceActor::executor(), std::move(work));
  (void)service;
}

// Must be run on the chat service's actor, since it reads the service's values directly;
// readFrom() sees to that.
Task<ChatPanelState> readValues(Service service, std::vector<ChatMessage> history) {
  ChatPanelState state;
  state.history = std::move(history);
  state.isReceivingMessage = service->isReceivingMessage.get();
  state.systemPrompt = service->systemPrompt.get();
  state.extraSystemPrompt = service->extraSystemPrompt.get();
  co_return state;
}

// The history is fetched before the hop to the service's actor, so the history and the other
// values can come from slightly different moments.
Task<ChatPanelState> readFrom(Service service) {
  auto reading = service->memory()->history();
  auto history = co_await std::move(reading);
  auto values = runOn(ChatServiceActor::executor(), readValues(service, std::move(history)));
  auto state = co_await std::move(values);
  co_return state;
}

}  // namespace

// The service must not be null: the methods use it without a check.
LiveChatPanelService::LiveChatPanelService(std::shared_ptr<ChatService> service)
    : service_(std::move(service)) {}

void LiveChatPanelService::shutdown() {
  service_->shutdown();
}

Task<void> LiveChatPanelService::notifyChatCodeAccepted(std::string messageIdentifier, std::string code) {
  // The service takes the code first and the identifier second, the reverse of this method. Both
  // are strings, so the compiler would not notice a mix-up.
  return service_->notifyChatCodeAccepted(std::move(code), std::move(messageIdentifier));
}

Subscription LiveChatPanelService::observeChanges(std::function<void()> onChange) {
  // The callback runs on the main executor and gets no details of the change; the observer has to
  // read the state again.
  return service_->objectWillChange.subscribe(
      MainExecutor::shared(), [onChange = std::move(onChange)](const WillChange&) { onChange(); });
}

void LiveChatPanelService::notifyChange() {
  // Goes out through the same publisher that observeChanges() subscribes to, so those observers
  // are called as for the service's own changes.
  service_->objectWillChange.send(WillChange{});
}

Task<ChatPanelState> LiveChatPanelService::readState() {
  return readFrom(service_);
}

Task<void> LiveChatPanelService::sendTaskweaveMessage(std::string content, std::string agent,
                                                      std::optional<std::string> slash,
                                                      std::vector<KnowledgeList> knowledgeList,
                                                      bool intentRecognition) {
  return onChatActor(
      service_, service_->sendTaskweaveMessage(std::move(content), std::move(agent), std::move(slash),
                                               std::move(knowledgeList), std::nullopt, intentRecognition));
}

Task<void> LiveChatPanelService::sendPluginMessage(std::string content, std::string agent,
                                                   std::optional<std::string> slash,
                                                   std::vector<KnowledgeList> knowledgeList) {
  return onChatActor(service_,
                     service_->sendPluginMessage(std::move(content), std::move(agent), std::move(slash),
                                                 std::move(knowledgeList), std::nullopt));
}

Task<void> LiveChatPanelService::send(std::string content, std::optional<std::string> agent,
                                      std::optional<std::string> slash, bool sendsContentUnchanged) {
  return onChatActor(service_, service_->send(std::move(content), std::move(agent), std::move(slash),
                                              sendsContentUnchanged, std::nullopt));
}

Task<void> LiveChatPanelService::handleCustomCommand(CustomCommand command) {
  return service_->handleCustomCommand(std::move(command));
}

Task<void> LiveChatPanelService::stopReceivingMessage() {
  // Hops to the same actor as the sends, so the stop is run where they are.
  return onChatActor(service_, service_->stopReceivingMessage());
}

Task<void> LiveChatPanelService::clearHistory() {
  return service_->clearHistory();
}

Task<void> LiveChatPanelService::deleteMessage(std::string id) {
  return service_->deleteMessage(std::move(id));
}

Task<void> LiveChatPanelService::resendMessage(std::string id) {
  return service_->resendMessage(std::move(id));
}

Task<std::optional<std::vector<JSON>>> LiveChatPanelService::fetchEngineWebViewInitData() {
  return service_->fetchEngineWebViewInitData();
}

Task<std::optional<JSON>> LiveChatPanelService::handleTaskweaveAPIProxy(std::string api,
                                                                        std::optional<JSON> params) {
  return service_->handleTaskweaveAPIProxy(std::move(api), std::move(params));
}

std::vector<std::string> LiveChatPanelService::getOpenAndRecentFiles() {
  return service_->getOpenAndRecentFiles();
}

ChatBackEnd liveChatBackEnd(std::function<std::shared_ptr<ChatService>()> makeService) {
  // Replaced before the lambda below copies it, because calling an empty std::function throws.
  if (!makeService) makeService = [] { return ChatService::make(); };
  ChatBackEnd backEnd;
  // Every call asks the factory for a service and wraps it in a new adapter, so the factory
  // decides whether panels share one.
  backEnd.makeChatService = [makeService]() -> std::shared_ptr<ChatPanelService> {
    return std::make_shared<LiveChatPanelService>(makeService());
  };
  backEnd.makeChatWebProvider = [](std::shared_ptr<ChatPanelService> service) {
    return makeChatWebProvider(std::move(service));
  };
  backEnd.chatPageEditorContext = [] { return chatPageEditorContext(); };
  // The bridge drops what it cannot place on a page.
  backEnd.sendEvent = [](std::string event, JSON data) {
    // The event arrives as text; a name that matches no WebViewEvent is ignored along with its
    // data.
    if (auto known = fromRawValue<WebViewEvent>(std::string_view(event)))
      WebViewEventListener::shared()->sendEvent(*known, std::move(data));
  };
  return backEnd;
}

}  // namespace tarvix
