// The chat service's core: construction, shutdown, the page services, the stream worker that the
// agent and engine roads share, and the end of a reply.
#include "ChatService/ChatService.h"

#include "ChatService/ChatServiceSteps.h"
#include "ChatService/GetEditorInformation.h"
#include "Dependencies/Dependencies.h"
#include "Foundation/FileURL.h"
#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "SuggestionService/TarvixSuggestionProvider.h"
#include "Taskweave/TaskweaveActor.h"
#include "Taskweave/TaskweaveDependencies.h"

#include <cassert>

namespace tarvix {

namespace {

// Fills in only the hooks the caller left unset, so that replacements stay in force and the
// service can call all three without checking them.
ChatServiceOptions withDefaults(ChatServiceOptions options) {
  if (!options.agentClient) options.agentClient = [] { return sharedLSPSuggestionService(); };
  if (!options.editorInformation) options.editorInformation = [] { return getEditorInformation(); };
  if (!options.makeEngineService) {
    options.makeEngineService = [](const std::filesystem::path& root,
                                   std::weak_ptr<EngineLSPChatServiceMessageType> delegate)
        -> std::shared_ptr<EngineLSPChatServiceType> {
      auto engine = EngineService::make(root);
      engine->setDelegate(std::move(delegate));
      return engine;
    };
  }
  return options;
}

// The part of `path` below `root` ("" for the root itself), or none when it lies elsewhere; only at
// a path-component boundary, so that a root of /a/p keeps /a/p2 out.
std::optional<std::string> belowRoot(const std::string& path, const std::string& root) {
  // With root /a/p, the path /a/p/x.cpp gives "/x.cpp", while /a/p2 has a '2' where the slash must
  // be and gives none. The root "/" is handled apart because it already ends in the separator;
  // there the whole path is the answer.
  if (path == root) return std::string();
  if (root == "/") return path.starts_with("/") ? std::optional<std::string>(path) : std::nullopt;
  if (!path.starts_with(root) || path.size() <= root.size() || path[root.size()] != '/') return std::nullopt;
  return path.substr(root.size());
}

}  // namespace

// Lets the memory read the service's prompts. The reference is weak because the service itself
// keeps this object, and a strong one would form a cycle; once the service is gone both prompts
// read as empty.
class ChatService::MemoryOwner final : public ChatMemoryOwner {
 public:
  explicit MemoryOwner(std::weak_ptr<ChatService> service) : service_(std::move(service)) {}
  std::string systemPrompt() const override {
    auto service = service_.lock();
    return service ? service->systemPrompt.get() : std::string();
  }
  std::string extraSystemPrompt() const override {
    auto service = service_.lock();
    return service ? service->extraSystemPrompt.get() : std::string();
  }

 private:
  std::weak_ptr<ChatService> service_;
};

// Works in two steps because `weak_from_this` gives nothing until a shared pointer owns the
// object, so `start` cannot be part of the constructor.
std::shared_ptr<ChatService> ChatService::make(Options options) {
  std::shared_ptr<ChatService> service(new ChatService(withDefaults(std::move(options))));
  service->start();
  return service;
}

ChatService::ChatService(Options options)
    : options_(std::move(options)),
      memory_(ContextAwareAutoManagedChatMemory::make()),
      taskweave_(DependencyValues::current().get<TaskweaveServiceDependencyKey>()()) {
  // The setting is read once per service; a later change of it does not reach `systemPrompt`
  // through here.
  systemPrompt.set(value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::defaultChatSystemPrompt));
}

void ChatService::start() {
  Weak weak = weak_from_this();
  taskweave_->setDelegate(weak);
  setDefaultScopes();
  memoryOwner_ = std::make_shared<MemoryOwner>(weak);
  memory_->setChatService(memoryOwner_);
  // The handler holds the service weakly, so the memory does not keep it alive, and a change that
  // arrives after its end announces nothing.
  memory_->memory()->setHistoryChangeHandler([weak] {
    if (auto self = weak.lock()) self->objectWillChange.send(WillChange{});
  });
  // The service keeps the sending end and the task on its own strand takes the receiving end, so
  // updates are applied away from whoever sends them. The destructor finishes the channel.
  auto [sender, receiver] = makeChannel<TaskweaveUpdate>();
  taskweaveUpdates_ = std::move(sender);
  spawn(makeStrand(), applyTaskweaveUpdates(weak, std::move(receiver)));
}

// Finishing the channel tells the update task that nothing more will come. The wake reaches a
// stream worker waiting for a piece; it then finds its weak reference expired and returns. The
// worker shares ownership of the queue, so the queue outlives this object as long as it is needed.
ChatService::~ChatService() {
  taskweaveUpdates_.finish();
  streamQueue_->wake();
}

void ChatService::setDefaultScopes() {
  const bool selection =
      value(*sharedUserDefaults(), &UserDefaultPreferenceKeys::useCodeScopeByDefaultInChatContext);
  memory_->contextController().setDefaultScopes({selection ? "code" : "file"});
}

std::shared_ptr<TarvixLSPSuggestionServiceType> ChatService::agentClient() const {
  return options_.agentClient();
}

std::optional<EditorInformation> ChatService::editorInformation() const {
  return options_.editorInformation();
}

void ChatService::shutdown() {
  {
    std::lock_guard lock(engineMutex_);
    engineService_.reset();
  }
  // The flag is cleared before the wake: a worker woken earlier could still read true and go back
  // to waiting. `endReply` keeps the same order.
  isReceivingMessage.set(false);
  streamQueue_->wake();
}

void ChatService::endReply() {
  isReceivingMessage.set(false);
  streamQueue_->endReply();
}

// MARK: Page services

Task<std::optional<JSON>> ChatService::handleTaskweaveAPIProxy(std::string api, std::optional<JSON> params) {
  const auto known = fromRawValue<TaskweaveAPI>(std::string_view(api));
  // An unknown name is answered with a failure object and not an exception, and never reaches
  // `taskweave_`.
  if (!known) co_return JSON{{"status", false}, {"message", "unsupport api"}};
  auto answer = runOn(TaskweaveActor::executor(), taskweave_->handleTaskweaveAPI(*known, std::move(params)));
  auto result = co_await std::move(answer);
  co_return result;
}

std::vector<std::string> ChatService::getOpenAndRecentFiles() {
  const auto stored = sharedUserDefaults()->object(std::string(openedFileRecoverableStorageKey));
  const auto* dictionary = stored ? stored->get<PropertyListDictionary>() : nullptr;
  const auto editor = editorInformation();
  if (!dictionary || !editor) return {};
  // Trailing slashes are removed because `belowRoot` expects the slash right after the root: with
  // /a/p/ as root, /a/p/x.cpp would show 'x' at that place and be left out.
  const auto root = pathWithoutTrailingSlashes(chat_steps::pathOfURL(editor->projectRootURL));
  const auto entry = dictionary->find(root);
  if (entry == dictionary->end()) return {};
  const auto* paths = entry->second.get<PropertyListArray>();
  if (!paths) return {};
  std::vector<std::string> files;
  for (const auto& element : *paths) {
    const auto* path = element.get<std::string>();
    // One element of another type discards the whole list, including the paths already collected.
    if (!path) return {};  // not an array of strings
    if (auto below = belowRoot(*path, root)) files.push_back(std::move(*below));
  }
  return files;
}

// MARK: The stream worker

void ChatService::startStreamWorker() {
  assert(ChatServiceActor::isIsolated());
  // Reading and setting the flag is one atomic step, so two replies cannot both start a worker.
  if (workerRunning_.exchange(true)) return;  // the running worker serves this reply too, in order
  spawn(ChatServiceActor::executor(), processStreamTasks(weak_from_this(), streamQueue_));
}

// Applies the queued pieces one after another, each awaited to its end before the next is taken,
// which keeps the text of a reply in order. It ends when the service is gone or no reply is being
// received.
Task<void> ChatService::processStreamTasks(Weak weak, std::shared_ptr<ChatStreamQueue> queue) {
  while (true) {
    {
      // The strong reference lives only in this block. Held across the wait below, it would keep
      // the service alive, and the destructor that wakes the worker could not run.
      auto self = weak.lock();
      if (!self) co_return;
      if (!self->isReceivingMessage.get()) {
        // Cleared on the way out so that the next `startStreamWorker` starts a new worker.
        self->workerRunning_ = false;
        co_return;
      }
    }
    auto piece = co_await queue->next();
    // Coming back without a piece leads to the two checks above again, which decide whether to
    // stop.
    if (!piece) continue;
    try {
      // `piece` stays in scope until the task is done, so whatever its callable holds outlives the
      // coroutine made from it.
      auto applied = piece->task();
      co_await std::move(applied);
    } catch (const std::exception& error) {
      // A failed piece is logged and skipped; the loop goes on with the pieces after it.
      Logger::service().error(std::string("A streamed piece of a chat reply failed: ") + error.what());
    }
    queue->dropIfEnded();
  }
}

}  // namespace tarvix
