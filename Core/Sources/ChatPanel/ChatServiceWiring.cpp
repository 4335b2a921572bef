/*
 * Ties a chat page's provider to a chat service in both directions. Page actions become coroutines
 * that check for the service when they run: those started on the shared pool drop their errors,
 * while the proxy and index progress calls hand their task back to the caller. The other way, a
 * change notification starts a run on the main executor that reads the service's state and writes
 * it into the provider. Handlers hold the service weakly, but a task that calls it keeps it alive
 * until the call is done.
 */
#include "ChatPanel/ChatServiceWiring.h"

#include "ChatPanel/WebViewEventListener.h"
#include "Preferences/UserDefaultsStore.h"
#include "SuggestionService/TarvixSuggestionProvider.h"
#include "XcodeInspector/XcodeInspector.h"

#include <algorithm>

namespace tarvix {
namespace {

using Weak = std::weak_ptr<ChatPanelService>;
using Environment = std::shared_ptr<const ChatWiringEnvironment>;

// routeWebMessage compares a message's agent with these two names exactly; any other name is taken
// for a plugin.
constexpr const char* taskweaveAgent = "Taskweave";
constexpr const char* tarvixAgent = "Tarvix";

// The mirror's runs for one provider: at most one in flight, and whether a notification came during it.
struct MirrorRuns {
  // Set by startMirrorRun and cleared by the run as its last step. Both flags are plain bools
  // without a lock, so everything that touches them has to stay on the main executor.
  bool running = false;
  bool again = false;
};

Task<void> mirrorChatService(std::weak_ptr<ChatWebProvider> weakProvider, Weak weakService,
                             std::shared_ptr<MirrorRuns> runs) {
  for (;;) {
    // Cleared before the read, not after it: a notification that arrives while the read is
    // suspended sets it again and forces another pass. Clearing it later would lose that change.
    runs->again = false;
    auto service = weakService.lock();
    if (!service || weakProvider.expired()) break;
    std::optional<ChatPanelState> state;
    try {
      auto reading = service->readState();
      auto read = co_await std::move(reading);
      state = std::move(read);
    } catch (...) {
      // Nothing to mirror from a read that failed; a later notification reads again.
    }
    // After a failed read the provider keeps its former values, and the check of again below still
    // decides whether to try once more.
    if (state) {
      std::vector<WebMessage> history;
      history.reserve(state->history.size());
      for (const auto& message : state->history) history.push_back(webMessage(message));
      // The provider is locked afresh for each value, so the run does not keep it alive, and the
      // remaining writes are skipped once it is gone.
      if (auto provider = weakProvider.lock()) provider->history().set(std::move(history));
      if (auto provider = weakProvider.lock()) provider->isReceivingMessage().set(state->isReceivingMessage);
      if (auto provider = weakProvider.lock()) provider->systemPrompt = state->systemPrompt;
      if (auto provider = weakProvider.lock()) provider->extraSystemPrompt = state->extraSystemPrompt;
    }
    if (!runs->again) break;
  }
  // Nothing suspends between the last check of again and this line, so a notification on the same
  // executor either was seen by that check or finds running false and starts a new run.
  runs->running = false;
}

void startMirrorRun(const std::weak_ptr<ChatWebProvider>& provider, const Weak& service,
                    const std::shared_ptr<MirrorRuns>& runs) {
  if (runs->running) {
    runs->again = true;
    return;
  }
  if (service.expired()) return;
  // Set before the spawn, so a notification that comes before the run has begun does not start a
  // second one. The run then clears again at its start, which loses nothing because it has not
  // read yet.
  runs->running = true;
  spawn(MainExecutor::shared(), mirrorChatService(provider, service, runs));
}

// Handlers' work runs on no particular actor; what it throws ends it silently.
Task<void> dropping(Task<void> work) {
  try {
    co_await std::move(work);
  } catch (...) {
  }
}

// The handler returns without waiting for the work, and nothing here keeps two tasks started in
// turn in order.
void startTask(Task<void> work) {
  spawn(sharedPool(), dropping(std::move(work)));
}

// Arguments are taken by value because the coroutine outlives the handler's call. The service is
// locked when the task runs, so work still queued when the service goes away ends without effect;
// stopFrom, clearFrom, deleteFrom and resendFrom work the same way.
Task<void> routeFrom(WebMessage message, Weak weak) {
  auto service = weak.lock();
  if (!service) co_return;
  auto routing = routeWebMessage(std::move(message), std::move(service));
  co_await std::move(routing);
}

Task<void> stopFrom(Weak weak) {
  auto service = weak.lock();
  if (!service) co_return;
  auto stopping = service->stopReceivingMessage();
  co_await std::move(stopping);
}

Task<void> clearFrom(Weak weak) {
  auto service = weak.lock();
  if (!service) co_return;
  auto clearing = service->clearHistory();
  co_await std::move(clearing);
}

Task<void> deleteFrom(Weak weak, std::string uuid) {
  auto service = weak.lock();
  if (!service) co_return;
  auto deleting = service->deleteMessage(std::move(uuid));
  co_await std::move(deleting);
}

// The uuid is that of the question, not of the answer to be replaced: ChatWebProvider::regenerate
// has already followed the reply link.
Task<void> resendFrom(Weak weak, std::string uuid) {
  auto service = weak.lock();
  if (!service) co_return;
  auto resending = service->resendMessage(std::move(uuid));
  co_await std::move(resending);
}

// Feedback goes to the completion agent. The chat service is locked only to make sure that the
// chat still exists, and is not called.
Task<void> feedbackFrom(Weak weak, Environment environment, std::string uuid,
                        std::optional<std::string> chatId, std::optional<std::string> isLike,
                        TarvixLSPSuggestionServiceType::UserFeedback userFeedback) {
  auto service = weak.lock();
  if (!service) co_return;
  // Two things can be absent, the function itself and the client it returns; both give null and
  // end the task quietly.
  auto agent = environment->agentClient ? environment->agentClient() : nullptr;
  if (!agent) co_return;
  auto modifying =
      agent->modify(std::move(uuid), std::move(chatId), std::move(isLike), std::move(userFeedback));
  co_await std::move(modifying);
}

// The engine's start-up data for the page: first the start, then the completion data.
Task<void> sendEngineStart(Environment environment, std::vector<JSON> data) {
  environment->sendEvent(WebViewEvent::engineInitEvent, std::nullopt);
  environment->sendEvent(WebViewEvent::updateChatCompletionEvent, JSON(std::move(data)));
  co_return;
}

Task<void> webViewInitFrom(Weak weak, Environment environment) {
  auto service = weak.lock();
  if (!service) co_return;
  auto fetching = service->fetchEngineWebViewInitData();
  auto data = co_await std::move(fetching);
  // Without data neither event is sent, so the page never gets the init event without the
  // completion event that follows it.
  if (!data || !environment->sendEvent) co_return;
  auto main = runOn(MainExecutor::shared(), sendEngineStart(environment, std::move(*data)));
  co_await std::move(main);
}

Task<std::optional<std::filesystem::path>> projectRootFor(Environment environment) {
  if (!environment->projectRoot) co_return std::nullopt;
  auto finding = environment->projectRoot();
  auto root = co_await std::move(finding);
  co_return root;
}

// Reads the inspector's state, so it is started only through liveProjectRootOnActor, which puts it
// on the inspector's executor.
Task<std::optional<std::filesystem::path>> liveProjectRoot() {
  auto inspector = XcodeInspector::shared();
  if (inspector->xcodes().get().empty()) co_return std::nullopt;
  auto root = inspector->liveProjectRootURL();
  co_return root;
}

Task<void> reindexFrom(Weak weak, Environment environment) {
  auto finding = projectRootFor(environment);
  auto root = co_await std::move(finding);
  if (!root) co_return;
  // Checked after the wait for the root, since the service may have gone meanwhile. It is not
  // locked, because the request goes to the agent and need not keep the chat alive.
  if (weak.expired()) co_return;
  auto agent = environment->agentClient ? environment->agentClient() : nullptr;
  if (!agent) co_return;
  auto reindexing = agent->recreateWorkspaceIndex(root->string());
  auto answer = co_await std::move(reindexing);
  (void)answer;
}

// The task is returned and not started here, so an error reaches whoever awaits it. None stands
// for no project root, no service or no agent client alike.
Task<std::optional<std::int64_t>> indexProgressFrom(Weak weak, Environment environment) {
  auto finding = projectRootFor(environment);
  auto root = co_await std::move(finding);
  if (!root) co_return std::nullopt;
  if (weak.expired()) co_return std::nullopt;
  auto agent = environment->agentClient ? environment->agentClient() : nullptr;
  if (!agent) co_return std::nullopt;
  auto asking = agent->getWorkspaceIndexProgress(root->string());
  auto progress = co_await std::move(asking);
  co_return progress.progress;
}

// As with the index progress, errors pass to the awaiting caller; none may mean that the service
// is gone or that it gave no answer.
Task<std::optional<JSON>> proxyFrom(Weak weak, std::string api, std::optional<JSON> params) {
  auto service = weak.lock();
  if (!service) co_return std::nullopt;
  auto asking = service->handleTaskweaveAPIProxy(std::move(api), std::move(params));
  auto answer = co_await std::move(asking);
  co_return answer;
}

// Only assistant messages carry actions, and those of type unitTest lack accept.
std::vector<WebMessage::Action> actionsFor(const ChatMessage& message) {
  using A = WebMessage::Action;
  if (message.role != ChatMessage::Role::assistant) return {};
  if (message.type == ChatMessage::MessageType::unitTest)
    return {A::regenerate, A::feedback, A::copy, A::copyAll};
  return {A::regenerate, A::feedback, A::copy, A::accept, A::copyAll};
}

Task<std::optional<std::filesystem::path>> liveProjectRootOnActor() {
  auto root = co_await runOn(XcodeInspectorActor::executor(), liveProjectRoot());
  co_return root;
}

}  // namespace

ChatWiringEnvironment ChatWiringEnvironment::defaults() {
  ChatWiringEnvironment environment;
  // The lambdas capture nothing and look the shared objects up at each call, so an environment
  // made before the agent client exists still finds it later.
  environment.agentClient = [] { return sharedLSPSuggestionService(); };
  environment.projectRoot = [] { return liveProjectRootOnActor(); };
  environment.sendEvent = [](WebViewEvent event, std::optional<JSON> data) {
    WebViewEventListener::shared()->sendEvent(event, std::move(data));
  };
  return environment;
}

// Missing content or code becomes an empty string, so the page's form does not tell absent from
// empty.
WebMessage webMessage(const ChatMessage& message) {
  return WebMessage::make(message.intId, message.id, message.type, message.status(), message.role,
                          message.content().value_or(""), message.code.value_or(""), message.replyTo,
                          actionsFor(message), message.agent, message.slash, message.contentChunk,
                          message.dynamicSections);
}

Task<void> routeWebMessage(WebMessage message, std::shared_ptr<ChatPanelService> service) {
  if (!service) co_return;
  auto knowledge = message.knowledgeList.value_or(std::vector<KnowledgeList>{});
  const bool intent = message.chatIntentRecognition.value_or(false);
  const bool toTarvix = message.agent && *message.agent == tarvixAgent;
  // No agent, Taskweave with or without a slash, and Tarvix without a slash all take this road,
  // and the name passed on is Taskweave in each case. Past this branch an agent is set, and for
  // Tarvix a slash too, which the dereferences below rely on.
  if (!message.agent || *message.agent == taskweaveAgent || (toTarvix && !message.slash)) {
    auto sending = service->sendTaskweaveMessage(std::move(message.content), taskweaveAgent, message.slash,
                                                 std::move(knowledge), intent);
    co_await std::move(sending);
    co_return;
  }
  if (toTarvix) {
    // Read anew for every question, so a command stored since the last one is found without wiring
    // the provider again. If two share a slash, the first wins.
    auto commands = value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::customCommands);
    auto command = std::find_if(commands.begin(), commands.end(),
                                [&](const CustomCommand& stored) { return stored.slash == *message.slash; });
    if (command != commands.end()) {
      auto running = service->handleCustomCommand(*command);
      co_await std::move(running);
      co_return;
    }
    // A slash that matches no stored command does not fail: the content is sent as an ordinary
    // message, without the slash.
    auto sending = service->send(std::move(message.content), std::nullopt, std::nullopt, true);
    co_await std::move(sending);
    co_return;
  }
  auto sending = service->sendPluginMessage(std::move(message.content), *message.agent, message.slash,
                                            std::move(knowledge));
  co_await std::move(sending);
}

// The service must not be null, as it is subscribed to at once. The environment is moved into
// shared storage because handlers and their running tasks outlive this call.
std::shared_ptr<ChatWebProvider> makeChatWebProvider(std::shared_ptr<ChatPanelService> service,
                                                     ChatWiringEnvironment environment) {
  auto provider = std::make_shared<ChatWebProvider>();
  Weak weak = service;
  std::weak_ptr<ChatWebProvider> weakProvider = provider;
  auto shared = std::make_shared<const ChatWiringEnvironment>(std::move(environment));

  auto runs = std::make_shared<MirrorRuns>();
  auto mirror = std::make_shared<Subscription>(
      service->observeChanges([weakProvider, weak, runs] { startMirrorRun(weakProvider, weak, runs); }));
  // Comes after the subscription, because this notification is what triggers the first mirror run;
  // sent earlier, it would find no observer and the history would stay empty until the next
  // change.
  service->notifyChange();

  // The handler does not use mirror but owns it: the subscription lives as long as this closure or
  // a copy of it, so replacing onMessageSend also gives up the mirror.
  provider->onMessageSend = [weak, mirror](WebMessage message) {
    startTask(routeFrom(std::move(message), weak));
  };
  provider->onStop = [weak] { startTask(stopFrom(weak)); };
  provider->onClear = [weak] { startTask(clearFrom(weak)); };
  provider->onDeleteMessage = [weak](std::string uuid) { startTask(deleteFrom(weak, std::move(uuid))); };
  provider->onRegenerate = [weak](std::string uuid) { startTask(resendFrom(weak, std::move(uuid))); };
  provider->onFeedback = [weak, shared](
                             std::string uuid, std::optional<std::string> chatId,
                             std::optional<std::string> isLike, std::optional<std::string> otherFeedback,
                             std::optional<bool> incompleteContent, std::optional<bool> incorrectFormat,
                             std::optional<bool> irrelevantAnswer, std::optional<bool> notHelpful) {
    // Filled by position, so the order has to match the fields of UserFeedback; the three bools at
    // the end could be swapped without a compile error.
    TarvixLSPSuggestionServiceType::UserFeedback userFeedback{std::move(otherFeedback), incompleteContent,
                                                              incorrectFormat, irrelevantAnswer, notHelpful};
    startTask(feedbackFrom(weak, shared, std::move(uuid), std::move(chatId), std::move(isLike),
                           std::move(userFeedback)));
  };
  provider->onWebViewInit = [weak, shared] { startTask(webViewInitFrom(weak, shared)); };
  provider->onTaskweaveAPIProxy = [weak](std::string api, std::optional<JSON> params) {
    return proxyFrom(weak, std::move(api), std::move(params));
  };
  // Answers directly on the caller's thread, since the page needs the list as a return value.
  provider->onGetOpenAndRecentFiles = [weak]() -> std::vector<std::string> {
    auto service = weak.lock();
    return service ? service->getOpenAndRecentFiles() : std::vector<std::string>{};
  };
  provider->onReCreateCodeIndex = [weak, shared] { startTask(reindexFrom(weak, shared)); };
  provider->onGetWorkspaceIndexProgress = [weak, shared] { return indexProgressFrom(weak, shared); };
  return provider;
}

}  // namespace tarvix
