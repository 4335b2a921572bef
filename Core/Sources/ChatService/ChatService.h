// The back end of one open chat panel: the conversation memory, the values the chat page mirrors,
// the links to the agents that answer (the chat engine, the Taskweave agent) and the reply in
// flight. A question takes one of three roads, chosen by the chat panel: the completion agent's
// generation stream (`send`), a plug-in of the chat engine (`sendPluginMessage`) or the Taskweave
// agent (`sendTaskweaveMessage`). Each road writes its reply into the assistant message it created
// for the question and ends the reply by clearing `isReceivingMessage` and `currentStreamChatId`.
//
//   auto chat = ChatService::make();
//   auto changes = chat->objectWillChange.subscribe(main, [&](auto) { mirror(chat); });
//   co_await runOn(ChatServiceActor::executor(), chat->send("explain this", {}, {}, true, {}));
//   chat->shutdown();
//
// Threading: the send entries, the stream worker, `stopReceivingMessage()` and the plug-in report
// step run on ChatServiceActor (callers enter it with runOn; each entry checks it in debug builds).
// The other operations run on the caller's executor. The conversation lives on the memory's own
// actor and is reached by awaiting. The agent's stream callback, the engine's callbacks and the
// Taskweave delegate come from their own threads: they touch only the stream queue (under its one
// mutex) and the Taskweave update queue. `isReceivingMessage` is read and written from any thread.
#pragma once

#include "ChatService/ChatMessage.h"
#include "ChatService/ChatServiceActor.h"
#include "ChatService/ChatStreamQueue.h"
#include "ChatService/ContextAwareAutoManagedChatMemory.h"
#include "EditorModel/EditorInformation.h"
#include "Observation/Observation.h"
#include "Preferences/CustomCommand.h"
#include "TarvixEngine/EngineService.h"
#include "TarvixLSPService/TarvixLSPSuggestionService.h"
#include "Taskweave/TaskweaveService.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

/// Where a chat service reaches its neighbours; every member has the product's default.
struct ChatServiceOptions {
  /// The app-wide completion agent client, read at each use; default `sharedLSPSuggestionService()`.
  std::function<std::shared_ptr<TarvixLSPSuggestionServiceType>()> agentClient;
  /// The focused editor's snapshot; default `getEditorInformation()`.
  std::function<std::optional<EditorInformation>()> editorInformation;
  /// Makes the engine link for a project root and sets its delegate; default `EngineService::make`.
  std::function<std::shared_ptr<EngineLSPChatServiceType>(
      const std::filesystem::path& projectRoot, std::weak_ptr<EngineLSPChatServiceMessageType> delegate)>
      makeEngineService;
};

/// One update of a Taskweave conversation, as the delegate was called.
struct TaskweaveUpdate {
  std::int64_t messageId = 0;
  std::string status;
  std::string text;
  std::optional<std::vector<JSON>> sections;
  std::optional<std::string> adoptUuid;
  /// A conversation that could not start: the answer of this reply fails (unless a stop came first)
  /// behind the reports made so far, and `applied` is kept then.
  std::optional<std::string> failedReplyId;
  std::shared_ptr<Promise<void>> applied;
};

class ChatService final : public TaskweaveServiceDelegate,
                          public EngineLSPChatServiceMessageType,
                          public std::enable_shared_from_this<ChatService> {
 public:
  using Options = ChatServiceOptions;

  /// Builds the memory, resolves the Taskweave service ("taskweave") and becomes its delegate.
  static std::shared_ptr<ChatService> make(Options options = {});
  ~ChatService() override;
  ChatService(const ChatService&) = delete;
  ChatService& operator=(const ChatService&) = delete;

  /// Fired before any published value changes and after every change of the conversation.
  ObjectWillChange objectWillChange;
  Published<bool> isReceivingMessage{false, &objectWillChange};
  Published<std::string> systemPrompt{std::string(), &objectWillChange};
  Published<std::string> extraSystemPrompt{std::string(), &objectWillChange};
  /// Installed by the owner; nothing here calls it.
  std::function<void(const std::string&)> onErrorOccured;

  const std::shared_ptr<ContextAwareAutoManagedChatMemory>& memory() const { return memory_; }
  const std::shared_ptr<TaskweaveService>& taskweave() const { return taskweave_; }
  std::string currentStreamChatId() const { return streamQueue_->currentStreamChatId(); }
  /// Pieces queued and not yet taken by the worker.
  std::size_t pendingStreamTaskCount() const { return streamQueue_->count(); }
  /// Whether a stream worker runs (for tests and the bench).
  bool isStreamWorkerRunning() const { return workerRunning_.load(); }

  /// Drops the engine link and ends the receiving state; the conversation and the reply id stay.
  void shutdown();

  // Page services.
  Task<std::optional<std::vector<JSON>>> fetchEngineWebViewInitData();
  /// The Taskweave agent's answer to a page API call, or {"status": false, "message": "unsupport api"}
  /// for a name it does not have (compared exactly).
  Task<std::optional<JSON>> handleTaskweaveAPIProxy(std::string api, std::optional<JSON> params);
  /// The opened files stored for the focused project root, relative to it, in stored order.
  std::vector<std::string> getOpenAndRecentFiles();

  // The three roads; each on ChatServiceActor, each throws CancellationError while a reply is in
  // flight.
  Task<void> sendTaskweaveMessage(std::string content, std::string agent, std::optional<std::string> slash,
                                  std::vector<KnowledgeList> knowledgeList,
                                  std::optional<ChatMessage> message, bool intentRecognition);
  Task<void> sendPluginMessage(std::string content, std::string agent, std::optional<std::string> slash,
                               std::vector<KnowledgeList> knowledgeList, std::optional<ChatMessage> message);
  Task<void> send(std::string content, std::optional<std::string> agent, std::optional<std::string> slash,
                  bool continueConversation, std::optional<ChatMessage> message);

  // Conversation operations.
  /// On ChatServiceActor.
  Task<void> stopReceivingMessage();
  Task<void> clearHistory();
  Task<void> resetPrompt();
  Task<void> deleteMessage(std::string id);
  Task<void> resendMessage(std::string id);
  Task<void> useMessageAsExtraSystemPrompt(std::string id);
  void mutateExtraSystemPrompt(std::string text);
  Task<void> mutateHistory(std::function<void(std::vector<ChatMessage>&)> change);
  void mutateSystemPrompt(std::optional<std::string> text);
  Task<void> handleCustomCommand(CustomCommand command);
  Task<void> notifyChatCodeAccepted(std::string code, std::string answerId);
  Task<void> sendFeedback(std::string uuid, std::optional<std::string> chatId,
                          std::optional<std::string> isLike,
                          std::optional<TarvixLSPSuggestionServiceType::UserFeedback> userFeedback);

  // TaskweaveServiceDelegate: queued, applied in call order.
  void didUpdateConversation(std::int64_t messageId, const std::string& status, const std::string& error,
                             const std::optional<std::vector<JSON>>& sections,
                             const std::optional<std::string>& adoptUuid,
                             const std::shared_ptr<TaskweaveService>& service) override;

  // EngineLSPChatServiceMessageType: the chat steps are queued for the stream worker.
  void onChatUpdate(EngineService& service, const EngineChatMessage& message) override;
  void onChatFinish(EngineService& service, std::optional<std::int64_t> messageId) override;
  void onChatFail(EngineService& service, const EngineChatFail& fail) override;
  /// Every request is refused, and logged.
  bool onPermissionRequest(EngineService& service, const EnginePermission& permission) override;
  void onEngineError(EngineService& service, const EngineError& error) override;
  /// The answer in progress ends failed with what happened; an engine that is lost is dropped, so
  /// that the next question starts a new one.
  void onEngineFailure(EngineService& service, const EngineFailure& failure) override;

  /// The agent stream's callback for the reply with `assistantIntId` (what `send` hands the agent).
  static void receiveGenerationChunk(const std::weak_ptr<ChatService>& service,
                                     const GenerationNotificationItem& item, std::int64_t assistantIntId);

 private:
  using Self = std::shared_ptr<ChatService>;
  using Weak = std::weak_ptr<ChatService>;
  struct PluginReport;
  class MemoryOwner;

  explicit ChatService(Options options);
  void start();

  std::shared_ptr<TarvixLSPSuggestionServiceType> agentClient() const;
  std::optional<EditorInformation> editorInformation() const;
  void setDefaultScopes();
  void endReply();

  // Agent stream.
  static Task<void> processStreamTasks(Weak weak, std::shared_ptr<ChatStreamQueue> queue);
  void startStreamWorker();
  static Task<void> applyGenerationChunk(Weak weak, GenerationNotificationItem item,
                                         std::int64_t assistantIntId);
  static Task<void> failReply(Self self, std::int64_t assistantIntId, std::string text,
                              ChatMessage::MessageStatus status);
  static Task<void> reportShown(Self self, GenerationItem item, std::optional<std::string> documentURL);

  // Taskweave.
  static Task<void> applyTaskweaveUpdates(Weak weak, ChannelReceiver<TaskweaveUpdate> updates);
  static Task<void> applyTaskweaveUpdate(Self self, TaskweaveUpdate update);

  // Engine.
  std::shared_ptr<EngineLSPChatServiceType> getEngineService();
  void queueEngineStep(std::function<Task<void>(Self)> step);
  static Task<void> applyEngineUpdate(Self self, EngineChatMessage message);
  static Task<void> applyEngineEnd(Self self, std::optional<std::int64_t> messageId,
                                   std::optional<std::string> chunk, ChatMessage::MessageStatus status);
  static Task<void> applyEngineFailure(Self self, std::int64_t messageId, std::string description);
  static Task<bool> isOfAnotherReply(Self self, std::int64_t intId);
  static Task<void> reportGeneratedCode(Weak weak, std::shared_ptr<PluginReport> report, ChatMessage message);

  // Operations.
  static Task<void> cancelOnEveryBackEnd(Self self);

  Options options_;
  std::shared_ptr<ContextAwareAutoManagedChatMemory> memory_;
  // What the memory's context step reads of this service: the two prompts.
  std::shared_ptr<ChatMemoryOwner> memoryOwner_;
  std::shared_ptr<TaskweaveService> taskweave_;
  std::shared_ptr<ChatStreamQueue> streamQueue_ = std::make_shared<ChatStreamQueue>();
  ChannelSender<TaskweaveUpdate> taskweaveUpdates_;
  mutable std::mutex engineMutex_;
  std::shared_ptr<EngineLSPChatServiceType> engineService_;
  // On ChatServiceActor: whether a stream worker runs (one serves every reply, in order).
  std::atomic<bool> workerRunning_{false};
};

}  // namespace tarvix
