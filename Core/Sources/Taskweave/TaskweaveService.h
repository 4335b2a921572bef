// The boundary between the chat service and the Taskweave agent: the service the chat service asks
// (`TaskweaveService`), the delegate through which the agent reports each change of a conversation
// (`TaskweaveServiceDelegate`), and the names of the chat page's agent calls (`TaskweaveAPI`).
//
//   auto service = DependencyValues::current().get<TaskweaveServiceDependencyKey>()();
//   service->setDelegate(chat);                     // held weakly
//   auto conversation = co_await runOn(TaskweaveActor::executor(), service->startConversation(...));
//
// Threading: `startConversation`, `cancelConversations` and `handleTaskweaveAPI` run on
// TaskweaveActor (callers enter it with runOn). The delegate is called from TaskweaveActor and from
// the chat stream's strand, so it must accept calls from any thread.
#pragma once

#include "Concurrency/Concurrency.h"
#include "JSONCoding/JSONCoding.h"
#include "TaskweaveModel/KnowledgeList.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

/// The chat page's agent calls, by their names.
enum class TaskweaveAPI {
  generateLinkToUuid,
  getKnowledgeStatus,
  waitKnowledgeActivedInSecond,
  reportTerminalLogLines,
  getExtensionConfig,
  fetchKnowledgeList,
  getAccessTo,
  setChatIntentRecognition,
  getChatIntentRecognition,
};

template <>
struct RawValueCases<TaskweaveAPI> {
  using A = TaskweaveAPI;
  static constexpr std::string_view typeName = "TaskweaveAPI";
  static constexpr auto cases = std::to_array<std::pair<A, std::string_view>>({
      {A::generateLinkToUuid, "generateLinkToUuid"},
      {A::getKnowledgeStatus, "getKnowledgeStatus"},
      {A::waitKnowledgeActivedInSecond, "waitKnowledgeActivedInSecond"},
      {A::reportTerminalLogLines, "reportTerminalLogLines"},
      {A::getExtensionConfig, "getExtensionConfig"},
      {A::fetchKnowledgeList, "fetchKnowledgeList"},
      {A::getAccessTo, "getAccessTo"},
      {A::setChatIntentRecognition, "setChatIntentRecognition"},
      {A::getChatIntentRecognition, "getChatIntentRecognition"},
  });
};

namespace Taskweave {
class Conversation;
}

class TaskweaveService;

class TaskweaveServiceDelegate {
 public:
  virtual ~TaskweaveServiceDelegate() = default;
  /// One change of the conversation answering chat message `messageId`: its status ("inProgress",
  /// "success", "failed", "canceled"), its answer text and analysis error joined by "\n\n", its
  /// display sections as plain JSON, the latest adoption uuid. Called from any thread.
  virtual void didUpdateConversation(std::int64_t messageId, const std::string& status,
                                     const std::string& error,
                                     const std::optional<std::vector<JSON>>& sections,
                                     const std::optional<std::string>& adoptUuid,
                                     const std::shared_ptr<TaskweaveService>& service) = 0;
};

class TaskweaveService {
 public:
  virtual ~TaskweaveService() = default;

  /// The delegate while it lives.
  virtual std::shared_ptr<TaskweaveServiceDelegate> delegate() const = 0;
  /// Held weakly: an update while it is gone is dropped.
  virtual void setDelegate(std::weak_ptr<TaskweaveServiceDelegate> delegate) = 0;

  /// The answer to one chat-page agent call; nullopt is "nothing". On TaskweaveActor.
  virtual Task<std::optional<JSON>> handleTaskweaveAPI(TaskweaveAPI api, std::optional<JSON> params) = 0;

  /// Runs one question through analysis, search and the answer stream; returns once the stream has
  /// started. Throws the analysis and search steps' errors. On TaskweaveActor.
  virtual Task<std::shared_ptr<Taskweave::Conversation>> startConversation(
      std::string query, std::string slash, std::string agent, std::optional<std::string> selectedCode,
      std::optional<std::string> repoId, std::int64_t messageId,
      std::optional<std::int64_t> previousMessageId, std::optional<std::int64_t> conversationId,
      std::vector<KnowledgeList> contexts, bool chatIntentRecognition) = 0;

  /// Cancels every running conversation. On TaskweaveActor.
  virtual Task<void> cancelConversations() = 0;
};

}  // namespace tarvix
