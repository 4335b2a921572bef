// The page's events for the agent, files, models, account, plug-ins, links and the passthrough
// request, on the bridge: the handlers of ChatPageServices bound to the listener's current provider.
#include "ChatPageServices/PageEventHandlers.h"
#include "ChatPanel/ChatPageEvents.h"
#include "ChatPanel/ChatWebProvider.h"
#include "ChatPanel/WebViewEventListener.h"

#include "ChatPageServices/ChatLinks.h"

namespace tarvix {
namespace {

using Reply = WebViewEventListener::Reply;

// Lets the handlers of ChatPageServices answer through the bridge without knowing the listener's
// own reply type.
PageReply pageReply(Reply reply) {
  return [reply = std::move(reply)](JSON data) { reply(std::move(data)); };
}

// The provider's files, its one search helper made on first use.
std::shared_ptr<ChatPageFileSource> fileSource(WebViewEventListener& listener) {
  // The result is null without a provider, and callers hand that on to their handler. The helper
  // is stored on the provider, so later events for the same provider reuse it, while a new
  // provider gets its own.
  auto provider = listener.provider();
  if (!provider) return nullptr;
  if (!provider->fileSearchHelper) provider->fileSearchHelper = FileSearchHelper::make();
  // The closure owns the provider, so the source stays usable if the listener moves to another one
  // meanwhile.
  return makeChatPageFileSource([provider] { return provider->getOpenAndRecentFiles(); },
                                provider->fileSearchHelper);
}

// Opens the host app while the chat window has a conversation model.
std::function<void()> openSettingsStep(std::weak_ptr<WebViewEventListener> weak) {
  // Building the step does nothing yet. The provider is looked up when the step runs on the main
  // executor, so a chat closed in between means no host app is opened.
  return [weak] {
    onMain(weak, [](WebViewEventListener& listener) {
      if (listener.provider()) openHostApp();
    });
  };
}

}  // namespace

// Handlers that need the provider go through onMain and look it up for each event, so they follow
// a change of provider without being installed again. If the listener is gone by then, the work is
// dropped and the page gets no reply. The others pass the message straight on and capture nothing.
void installChatPageServiceEvents(WebViewEventListener& listener) {
  std::weak_ptr<WebViewEventListener> weak = listener.weak_from_this();
  using Event = WebViewEvent;
  listener.setHandler(Event::passthroughRequest, [](auto&, const JSON& message, Reply reply) {
    handlePassthroughRequestEvent(message, pageReply(std::move(reply)));
  });
  listener.setHandler(Event::usernameFetchEvent, [](auto&, const JSON& message, Reply reply) {
    handleUsernameFetchEvent(message, pageReply(reply));
  });
  listener.setHandler(Event::loginStatusFetchEvent, [](auto&, const JSON& message, Reply reply) {
    handleLoginStatusFetchEvent(message, pageReply(reply));
  });
  listener.setHandler(Event::customizeUserFetchEvent, [](auto&, const JSON& message, Reply reply) {
    handleCustomizeUserFetchEvent(message, pageReply(reply));
  });
  // The step is handed over unrun; whether this link calls for it is left to the handler.
  listener.setHandler(Event::linkClickEvent, [weak](auto&, const JSON& message, Reply) {
    handleLinkClickEvent(message, openSettingsStep(weak));
  });
  listener.setHandler(Event::pluginConfigurationButtonClickEvent, [](auto&, const JSON& message, Reply) {
    handlePluginConfigurationButtonClickEvent(message);
  });
  // The trailing call runs the step at once, unlike the link event, which only passes it on.
  listener.setHandler(Event::settingButtonClickEvent,
                      [weak](auto&, auto&, Reply) { openSettingsStep(weak)(); });
  listener.setHandler(Event::taskweaveAPIProxy, [weak](auto&, const JSON& message, Reply reply) {
    // Message and reply are captured by value because the task runs later, when the handler's own
    // parameters may no longer exist.
    onMain(weak, [message, reply](WebViewEventListener& listener) {
      auto provider = listener.provider();
      // Without a provider the call stays default-constructed, and the handler is still invoked,
      // so it must cope with that.
      TaskweaveAPICall call;
      if (provider) {
        // Holding the provider here keeps it alive for as long as the call itself is kept.
        call = [provider](std::string api, std::optional<JSON> params) {
          return provider->taskweaveAPIProxy(std::move(api), std::move(params));
        };
      }
      handleTaskweaveAPIProxyEvent(message, std::move(call), pageReply(reply));
    });
  });
  // Nothing is answered to the page here; the file source is built inside the task, because that
  // reads and may change the provider.
  listener.setHandler(Event::selectedFilesRecordEvent, [weak](auto&, const JSON& message, Reply) {
    onMain(weak, [message](WebViewEventListener& listener) {
      handleSelectedFilesRecordEvent(message, fileSource(listener));
    });
  });
  // Uses the same source as the recording event, and with it the same search helper, but answers
  // the page.
  listener.setHandler(Event::filesFetchEvent, [weak](auto&, const JSON& message, Reply reply) {
    onMain(weak, [message, reply](WebViewEventListener& listener) {
      handleFilesFetchEvent(message, fileSource(listener), pageReply(reply));
    });
  });
  // The two model events work without the provider, so they are handled directly even when no chat
  // is open.
  listener.setHandler(Event::defaultModelSelectEvent, [](auto&, const JSON& message, Reply reply) {
    handleDefaultModelSelectEvent(message, pageReply(reply));
  });
  listener.setHandler(Event::updateDefaultModelSelectEvent, [](auto&, const JSON& message, Reply reply) {
    handleUpdateDefaultModelSelectEvent(message, pageReply(reply));
  });
}

}  // namespace tarvix
