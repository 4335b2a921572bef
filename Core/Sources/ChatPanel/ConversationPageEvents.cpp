// Start-up, the conversation and the workspace: the page's requests that forward to the provider.
#include "ChatPanel/ChatPageEvents.h"
#include "ChatPanel/WebViewEventListener.h"
#include "Foundation/RequiredOutput.h"

namespace tarvix {
namespace {

using Reply = WebViewEventListener::Reply;
using Weak = std::weak_ptr<WebViewEventListener>;

// The answer when there is no figure to report: no query hook, a query that yields nothing, an
// inquiry without a provider, or another command.
const JSON progressDone = {{"progress", 100}};

// Takes the provider by value, so the coroutine keeps it alive while the query is suspended.
Task<void> answerIndexProgress(std::shared_ptr<ChatWebProvider> provider, Reply reply) {
  if (!provider->onGetWorkspaceIndexProgress) {
    reply(progressDone);
    co_return;
  }
  std::optional<std::int64_t> progress;
  try {
    auto asking = provider->onGetWorkspaceIndexProgress();
    progress = co_await std::move(asking);
  } catch (const CancellationError&) {
    // Caught ahead of the general clause, so that a cancellation reaches the awaiting side instead
    // of counting as a failed query.
    throw;
  } catch (const std::exception&) {
    co_return;  // a failed query leaves the request unanswered
  }
  if (!progress) {
    reply(progressDone);
    co_return;
  }
  printRequiredLine("progress: " + std::to_string(*progress));
  reply(JSON{{"progress", *progress}});
}

// A missing or non-text command counts as unknown and gets the finished progress. "recreate" gets
// an empty reply even when there is no provider or hook to run it.
void handleCodeIndexCommand(WebViewEventListener& listener, const JSON& message, Reply reply) {
  const JSON& data = pageData(message);
  const auto command = data.is_object() && data.contains("command") && data["command"].is_string()
                           ? std::optional<std::string>(data["command"].get<std::string>())
                           : std::nullopt;
  auto provider = listener.provider();
  if (command == "recreate") {
    if (provider && provider->onReCreateCodeIndex) provider->onReCreateCodeIndex();
    reply(std::nullopt);
  } else if (command == "inquire" && provider) {
    spawn(MainExecutor::shared(), answerIndexProgress(std::move(provider), std::move(reply)));
  } else {
    reply(progressDone);
  }
}

}  // namespace

// Queues the work on the main executor and looks the listener up again when it runs. If the
// listener has gone by then, the work is dropped along with its reply. Standard exceptions thrown
// by the work end here in the log; those of a coroutine it spawns later do not pass through this
// block.
void onMain(std::weak_ptr<WebViewEventListener> weak, std::function<void(WebViewEventListener&)> work) {
  MainExecutor::shared()->post([weak = std::move(weak), work = std::move(work)] {
    auto listener = weak.lock();
    if (!listener) return;
    try {
      work(*listener);
    } catch (const std::exception& error) {
      listener->logger().error(std::string("chat page handler failed: ") + error.what());
    }
  });
}

// Returns a reference into `message`, or to a shared null value when there is no "data", so the
// caller must keep `message` alive while using it.
const JSON& pageData(const JSON& message) {
  static const JSON none;
  if (!message.is_object()) return none;
  auto found = message.find("data");
  return found == message.end() ? none : *found;
}

// The handlers capture the listener weakly, so it must already be owned by a shared_ptr when this
// runs.
void installConversationPageEvents(WebViewEventListener& listener) {
  Weak weak = listener.weak_from_this();
  listener.setHandler(WebViewEvent::webViewInitEvent, [weak](auto&, auto&, Reply) {
    onMain(weak, [](WebViewEventListener& listener) {
      if (auto provider = listener.provider()) provider->webViewInit();
      listener.sendEvent(WebViewEvent::inputFocusEvent, JSON(nullptr));
    });
  });
  listener.setHandler(WebViewEvent::inputHistoryFetchEvent,
                      [](auto&, auto&, Reply reply) { reply(JSON::array()); });
  listener.setHandler(WebViewEvent::messagesFetchEvent, [weak](auto&, auto&, Reply reply) {
    onMain(weak, [reply = std::move(reply)](WebViewEventListener& listener) {
      auto provider = listener.provider();
      // Null tells the page that there is no provider; an existing provider with an empty history
      // gives an empty array.
      if (!provider) return reply(JSON(nullptr));
      JSON messages = JSON::array();
      for (const auto& message : provider->history().get()) messages.push_back(message.toDictionary());
      reply(std::move(messages));
    });
  });
  listener.setHandler(WebViewEvent::querySendEvent, [weak](auto&, const JSON& message, Reply) {
    const JSON& data = pageData(message);
    if (!data.is_object()) return;
    // The question is built before the hop, so the posted work owns its data and holds no
    // reference into `message`.
    onMain(weak, [question = WebMessage::fromDictionary(data)](WebViewEventListener& listener) {
      if (auto provider = listener.provider()) provider->send(question);
    });
  });
  listener.setHandler(WebViewEvent::clearSessionEvent, [weak](auto&, auto&, Reply) {
    onMain(weak, [](WebViewEventListener& listener) {
      if (auto provider = listener.provider()) provider->clearHistory();
    });
  });
  listener.setHandler(WebViewEvent::responseCancelEvent, [weak](auto&, auto&, Reply) {
    onMain(weak, [](WebViewEventListener& listener) {
      if (auto provider = listener.provider()) provider->stopReceiving();
    });
  });
  listener.setHandler(WebViewEvent::workspaceStatusEvent, [](auto&, auto&, Reply reply) {
    reply(JSON{{"workspaceOpened", true}, {"fileOpened", true}});
  });
  listener.setHandler(WebViewEvent::codeIndexEvent, [weak](auto&, const JSON& message, Reply reply) {
    // The whole message is copied into the work, because pageData() later returns a reference into
    // it.
    onMain(weak, [message, reply = std::move(reply)](WebViewEventListener& listener) {
      handleCodeIndexCommand(listener, message, reply);
    });
  });
}

}  // namespace tarvix
