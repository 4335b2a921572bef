// `Taskweave::Service`: the agent service behind the chat panel's agent mode. Each question becomes a
// `Conversation` that runs through analysis, search (the maker's search and the local code search)
// and the streamed answer, reporting every change to the delegate; the service also answers the
// chat page's agent calls.
//
// Threading: every operation and every step of a conversation runs on TaskweaveActor; stream events
// arrive on the client's stream strand and are moved to TaskweaveActor before they touch a
// conversation, in the order they came. The delegate is called from TaskweaveActor.
#pragma once

#include "Taskweave/Client.h"
#include "Taskweave/DynamicSections.h"
#include "Taskweave/LocalCodeSearch.h"
#include "Taskweave/TaskweaveService.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {
class UserService;
}

namespace tarvix::Taskweave {

/// The request kind sent as `slash`, by its display label.
enum class SlashType { askV2, autoDebug, autoTest, drevo };

}  // namespace tarvix::Taskweave

namespace tarvix {
template <>
struct RawValueCases<Taskweave::SlashType> {
  using S = Taskweave::SlashType;
  static constexpr std::string_view typeName = "SlashType";
  static constexpr auto cases = std::to_array<std::pair<S, std::string_view>>({
      {S::askV2, "智能问答-V2"},
      {S::autoDebug, "Auto Debug"},
      {S::autoTest, "智能测试"},
      {S::drevo, "生成API调用代码"},
  });
};
}  // namespace tarvix

namespace tarvix::Taskweave {

/// One question's state. Touched only on TaskweaveActor; the caller of `startConversation` reads
/// `conversationId` once it returns.
class Conversation {
 public:
  std::string loginName;
  std::optional<std::string> repoId;
  std::string agent;
  std::string query;
  SlashType slash = SlashType::askV2;
  std::optional<std::string> selectedCode;
  std::vector<KnowledgeList> contexts;
  bool chatIntentRecognition = true;
  std::int64_t messageId = 0;
  std::optional<std::string> adoptUuid;
  std::optional<std::int64_t> sessionMessageId;
  std::optional<std::int64_t> conversationId;
  std::vector<AutoTarvixTask> tasks;
  std::optional<std::string> summary;
  std::optional<std::string> error;
  std::string status = "inProgress";
  std::optional<std::vector<CodeChunk>> codeChunks;
  std::optional<std::vector<KnowledgeChunk>> knowledgeChunks;
  std::optional<std::vector<WebChunk>> webChunks;
  bool active = true;

  /// The ids of the FILE and FOLDER contexts, in order.
  std::vector<std::string> fileAndFolderIds() const;
  std::vector<KnowledgeList> webContexts() const;
  /// Every context that is neither FILE nor WEB.
  std::vector<KnowledgeList> knowledgeContexts() const;

  /// The panel sections of the conversation as it stands.
  std::vector<DynamicSection> sections() const;
};

/// The keyword results, longest keyword first, split into the top chunks (at most three, only from
/// keywords of five characters or more) and the rest, in that order.
void splitKeywordResults(std::vector<KeywordSearchData> results, std::vector<CodeChunk>& top,
                         std::vector<CodeChunk>& rest);

class Service final : public TaskweaveService, public std::enable_shared_from_this<Service> {
 public:
  struct Options {
    /// The device identifier and the Xcode version; UserService::shared() when none.
    UserService* account = nullptr;
    /// The project root and the active document; the active Xcode's live ones when not given.
    std::function<std::optional<std::filesystem::path>()> projectRoot;
    std::function<std::optional<std::filesystem::path>()> documentURL;
    /// The rg watchdog's clock; Clock::current() when none.
    std::shared_ptr<Clock> clock;
  };

  static std::shared_ptr<Service> make();
  static std::shared_ptr<Service> make(Options options);
  ~Service() override;

  std::shared_ptr<TaskweaveServiceDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<TaskweaveServiceDelegate> delegate) override;

  Task<std::optional<JSON>> handleTaskweaveAPI(TaskweaveAPI api, std::optional<JSON> params) override;
  Task<std::shared_ptr<Conversation>> startConversation(
      std::string query, std::string slash, std::string agent, std::optional<std::string> selectedCode,
      std::optional<std::string> repoId, std::int64_t messageId,
      std::optional<std::int64_t> previousMessageId, std::optional<std::int64_t> conversationId,
      std::vector<KnowledgeList> contexts, bool chatIntentRecognition) override;
  Task<void> cancelConversations() override;

  /// The client, resolved from the "client" dependency on first use and kept.
  std::shared_ptr<Client> client();
  /// The conversations started since the last cancellation, oldest first (TaskweaveActor).
  const std::vector<std::shared_ptr<Conversation>>& generatedConversations() const { return conversations_; }
  /// The login name of the current platform: "License" on saas and poc, else "Username".
  static std::string loginName();

 private:
  explicit Service(Options options);
  struct Steps;

  Options options_;
  UserService& account_;
  LocalCodeSearch localSearch_;
  std::shared_ptr<Client> client_;
  std::map<std::string, bool> featureConfigCache_;
  std::vector<std::shared_ptr<Conversation>> conversations_;
  mutable std::mutex delegateMutex_;
  std::weak_ptr<TaskweaveServiceDelegate> delegate_;
};

}  // namespace tarvix::Taskweave
