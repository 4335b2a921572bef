// The completion agent client: the one object of the service through which every part talks to the
// agent. It asks for completions (stale requests cancelled locally and at the agent, whitespace-only
// answers dropped, ranges turned from the agent's 1-based numbers into editor positions, fast answers
// held back to 300 ms), reports shown and accepted suggestions, announces documents and workspace
// folders, and serves the chat features: the streamed generation, answer feedback, the repository
// identifier and the agent's workspace index.
//
//   auto client = TarvixLSPSuggestionService::make(projectRoot);   // throws TarvixError::agentNotReady()
//   auto suggestions = co_await client->getCompletions(file, content, cursor, leftCode, 4, 4, false, true,
//   {});
//
// Every asynchronous operation runs on `TarvixLSPSuggestionActor`; callers resume on their own
// executor. A completion or a generation runs as a task of its own on that actor, so other operations
// interleave with it, and cancelling the caller does not stop it (the next `getCompletions` does, or
// `cancelOngoingGeneration`).
#pragma once

#include "EditorModel/CodeSuggestion.h"
#include "TarvixLSPService/AgentRecords.h"
#include "TarvixLSPService/AgentRequests.h"
#include "TarvixLSPService/TarvixLSPBaseService.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

/// The agent client's serial context, one per process, created on first use.
class TarvixLSPSuggestionActor final : public Actor {
 public:
  static TarvixLSPSuggestionActor& shared();

 private:
  TarvixLSPSuggestionActor() = default;
};

/// The operations of the app-wide agent client. File and folder URLs are local paths.
class TarvixLSPSuggestionServiceType {
 public:
  using GenerateStreamHandler = CustomJSONRPCLanguageServer::GenerateStreamHandler;
  using UserFeedback = TarvixRequest::Modify::UserFeedback;

  virtual ~TarvixLSPSuggestionServiceType() = default;

  virtual Task<void> initConfig() = 0;
  /// Synchronous, on the caller's context.
  virtual void updateProjectRootURL(const std::filesystem::path& url) = 0;
  /// Throws the link's errors, or CancellationError when a newer call superseded this one.
  virtual Task<std::vector<CodeSuggestion>> getCompletions(
      std::filesystem::path fileURL, std::string content, CursorPosition cursorPosition,
      std::string cursorLeftCode, std::int64_t tabSize, std::int64_t indentSize, bool usesTabsForIndentation,
      bool skipWhitespaceOnlySuggestions, std::vector<TarvixNeighborSnippet> neighborSnippets) = 0;
  /// Whether the agent took the generation on; the answer arrives through `generateStreamHandler`
  /// (an empty handler clears the one installed).
  virtual Task<GenerationItem> generateStream(
      GenerationType type, std::optional<std::string> requestId, std::optional<std::string> query,
      std::optional<std::string> context, std::optional<std::filesystem::path> fileURL,
      std::optional<std::string> modelKey, std::optional<std::int64_t> conversationId,
      std::optional<std::vector<GenerationHistory>> history, GenerateStreamHandler generateStreamHandler) = 0;
  /// Never throws.
  virtual Task<void> notifyAccepted(CodeSuggestion suggestion,
                                    std::optional<std::string> acceptedContent) = 0;
  /// Never throws.
  virtual Task<void> notifyShown(CodeSuggestion suggestion) = 0;
  /// Does nothing.
  virtual Task<void> notifyRejected(std::vector<CodeSuggestion> suggestions) = 0;
  // The document and workspace notifications throw when the link cannot take them.
  virtual Task<void> notifyOpenTextDocument(std::filesystem::path fileURL, std::string content) = 0;
  virtual Task<void> notifyChangeTextDocument(std::filesystem::path fileURL, std::string content) = 0;
  virtual Task<void> notifyCloseTextDocument(std::filesystem::path fileURL) = 0;
  virtual Task<void> notifySaveTextDocument(std::filesystem::path fileURL) = 0;
  virtual Task<void> notifyOpenWorkspace(std::filesystem::path workspaceURL) = 0;
  virtual Task<void> notifyCloseWorkspace(std::filesystem::path workspaceURL) = 0;
  /// Cancels the pending completion requests at the agent. Never throws.
  virtual Task<void> cancelRequest() = 0;
  /// Cancels the latest generation's task. Never throws; the agent is not told.
  virtual Task<void> cancelOngoingGeneration() = 0;
  /// Does nothing: the agent keeps running.
  virtual Task<void> terminate() = 0;
  virtual Task<void> modify(std::string uuid, std::optional<std::string> chatId,
                            std::optional<std::string> isLike, std::optional<UserFeedback> userFeedback) = 0;
  /// The repository identifier of the project root.
  virtual Task<std::string> computeRepoId() = 0;
  virtual Task<bool> recreateWorkspaceIndex(std::string rootPath) = 0;
  virtual Task<WorkspaceIndexProgress> getWorkspaceIndexProgress(std::string rootPath) = 0;
};

/// The text of a generation the agent turned down without a message of its own.
inline constexpr std::string_view kGenerationDeclinedText = "对不起，我暂时无法回答！";

class TarvixLSPSuggestionService final : public TarvixLSPBaseService, public TarvixLSPSuggestionServiceType {
 public:
  /// Starts the agent for `projectRootURL`. Throws what the base service's construction throws.
  static std::shared_ptr<TarvixLSPSuggestionService> make(std::filesystem::path projectRootURL);

  Task<void> initConfig() override;
  void updateProjectRootURL(const std::filesystem::path& url) override;
  Task<std::vector<CodeSuggestion>> getCompletions(
      std::filesystem::path fileURL, std::string content, CursorPosition cursorPosition,
      std::string cursorLeftCode, std::int64_t tabSize, std::int64_t indentSize, bool usesTabsForIndentation,
      bool skipWhitespaceOnlySuggestions, std::vector<TarvixNeighborSnippet> neighborSnippets) override;
  Task<GenerationItem> generateStream(GenerationType type, std::optional<std::string> requestId,
                                      std::optional<std::string> query, std::optional<std::string> context,
                                      std::optional<std::filesystem::path> fileURL,
                                      std::optional<std::string> modelKey,
                                      std::optional<std::int64_t> conversationId,
                                      std::optional<std::vector<GenerationHistory>> history,
                                      GenerateStreamHandler generateStreamHandler) override;
  Task<void> notifyAccepted(CodeSuggestion suggestion, std::optional<std::string> acceptedContent) override;
  Task<void> notifyShown(CodeSuggestion suggestion) override;
  Task<void> notifyRejected(std::vector<CodeSuggestion> suggestions) override;
  Task<void> notifyOpenTextDocument(std::filesystem::path fileURL, std::string content) override;
  Task<void> notifyChangeTextDocument(std::filesystem::path fileURL, std::string content) override;
  Task<void> notifyCloseTextDocument(std::filesystem::path fileURL) override;
  Task<void> notifySaveTextDocument(std::filesystem::path fileURL) override;
  Task<void> notifyOpenWorkspace(std::filesystem::path workspaceURL) override;
  Task<void> notifyCloseWorkspace(std::filesystem::path workspaceURL) override;
  Task<void> cancelRequest() override;
  Task<void> cancelOngoingGeneration() override;
  Task<void> terminate() override;
  Task<void> modify(std::string uuid, std::optional<std::string> chatId, std::optional<std::string> isLike,
                    std::optional<UserFeedback> userFeedback) override;
  Task<std::string> computeRepoId() override;
  Task<bool> recreateWorkspaceIndex(std::string rootPath) override;
  Task<WorkspaceIndexProgress> getWorkspaceIndexProgress(std::string rootPath) override;

 private:
  using Self = std::shared_ptr<TarvixLSPSuggestionService>;
  struct CompletionArguments;
  struct GenerationArguments;

  explicit TarvixLSPSuggestionService(std::filesystem::path projectRootURL);
  Self self();

  // The operations' bodies, run on the actor.
  static Task<void> runInitConfig(Self self);
  static Task<std::vector<CodeSuggestion>> runGetCompletions(Self self, CompletionArguments arguments);
  static Task<std::vector<CodeSuggestion>> sendCompletionRequest(Self self, CompletionArguments arguments,
                                                                 Future<void> olderRequestsCancelled);
  static Task<GenerationItem> runGenerateStream(Self self, GenerationArguments arguments,
                                                GenerateStreamHandler handler);
  static Task<TarvixRequest::GenerationStream::Response> sendGenerationRequest(Self self,
                                                                               GenerationArguments arguments);
  static Task<void> runNotifyAccepted(Self self, CodeSuggestion suggestion,
                                      std::optional<std::string> acceptedContent);
  static Task<void> runNotifyShown(Self self, CodeSuggestion suggestion);
  static Task<void> runNotification(Self self, std::string method, JSON params);
  static Task<void> runWorkspaceNotification(Self self, std::filesystem::path workspaceURL, bool opened);
  static Task<void> runCancelRequest(Self self);
  static Task<void> runCancelOngoingGeneration(Self self);
  static Task<void> runModify(Self self, TarvixRequest::Modify request);
  static Task<std::string> runComputeRepoId(Self self);
  static Task<bool> runRecreateWorkspaceIndex(Self self, std::string rootPath);
  static Task<WorkspaceIndexProgress> runGetWorkspaceIndexProgress(Self self, std::string rootPath);

  std::vector<TaskHandle<std::vector<CodeSuggestion>>> ongoingTasks_;
  TaskHandle<TarvixRequest::GenerationStream::Response> ongoingGenerationTask_;
};

}  // namespace tarvix
