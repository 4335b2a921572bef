// `ChatWebProvider`: the chat page's model for one chat service. It holds the conversation as the
// page sees it and the callbacks through which the page's actions reach the chat back end; the wiring
// to the chat service fills the callbacks and keeps `history` and the prompts in step. The provider
// decides nothing itself: it turns the page's message numbers into the service's identifiers,
// prepares copied code and forwards. Main executor only.
#pragma once

#include "ChatPanel/WebMessage.h"
#include "Concurrency/Concurrency.h"
#include "JSONCoding/JSONCoding.h"
#include "Observation/Observation.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

/// What the user did with the code of an answer.
enum class CopyButtonType { copy, apply, applyToTop };

/// The debounced file search of a provider; made by the page's file handlers on first use.
class FileSearchHelper;

/// The page's callbacks into the chat back end; each does nothing (or answers none) when empty.
struct ChatWebProviderCallbacks {
  using MessageSend = std::function<void(WebMessage message)>;
  using Action = std::function<void()>;
  using MessageAction = std::function<void(std::string uuid)>;
  using CodeCopied = std::function<void(std::string uuid, std::string code, CopyButtonType kind)>;
  using Feedback =
      std::function<void(std::string uuid, std::optional<std::string> chatId,
                         std::optional<std::string> isLike, std::optional<std::string> otherFeedback,
                         std::optional<bool> incompleteContent, std::optional<bool> incorrectFormat,
                         std::optional<bool> irrelevantAnswer, std::optional<bool> notHelpful)>;
  using APIProxy = std::function<Task<std::optional<JSON>>(std::string api, std::optional<JSON> params)>;
  using FileList = std::function<std::vector<std::string>()>;
  /// May throw; none when the agent knows no progress.
  using IndexProgress = std::function<Task<std::optional<std::int64_t>>()>;

  MessageSend onMessageSend;
  Action onStop;
  Action onClear;
  MessageAction onDeleteMessage;
  MessageAction onRegenerate;
  CodeCopied onGeneratedCodeCopied;
  Feedback onFeedback;
  Action onWebViewInit;
  APIProxy onTaskweaveAPIProxy;
  FileList onGetOpenAndRecentFiles;
  Action onReCreateCodeIndex;
  IndexProgress onGetWorkspaceIndexProgress;
};

class ChatWebProvider : public ChatWebProviderCallbacks {
 public:
  using Callbacks = ChatWebProviderCallbacks;

  explicit ChatWebProvider(std::vector<WebMessage> history = {}, bool isReceivingMessage = false,
                           Callbacks callbacks = {});
  ChatWebProvider(const ChatWebProvider&) = delete;
  ChatWebProvider& operator=(const ChatWebProvider&) = delete;

  /// A UUID, fixed at creation.
  const std::string& id() const { return id_; }
  ObjectWillChange& objectWillChange() { return willChange_; }
  /// The conversation in page order.
  Published<std::vector<WebMessage>>& history() { return history_; }
  Published<bool>& isReceivingMessage() { return isReceivingMessage_; }
  std::string systemPrompt;
  std::string extraSystemPrompt;
  /// Made at the first file search, then kept.
  std::shared_ptr<FileSearchHelper> fileSearchHelper;

  void send(WebMessage message);
  void stopReceiving();
  void clearHistory();
  /// The first message of `history` with that id.
  std::optional<WebMessage> message(std::int64_t id) const;
  void deleteMessage(std::int64_t id);
  /// Asks again the question that the answer `id` replies to.
  void regenerate(std::int64_t id);
  /// Hands on code of the answer `id`: a docstring answer's comments only; applied code re-indented
  /// to the question's code.
  void generatedCodeCopied(std::int64_t id, const std::string& code, CopyButtonType type);
  void feedback(std::int64_t id, std::optional<std::string> chatId = std::nullopt,
                std::optional<std::string> isLike = std::nullopt,
                std::optional<std::string> otherFeedback = std::nullopt,
                std::optional<bool> incompleteContent = std::nullopt,
                std::optional<bool> incorrectFormat = std::nullopt,
                std::optional<bool> irrelevantAnswer = std::nullopt,
                std::optional<bool> notHelpful = std::nullopt);
  void webViewInit();
  Task<std::optional<JSON>> taskweaveAPIProxy(std::string api, std::optional<JSON> params);
  std::vector<std::string> getOpenAndRecentFiles() const;

 private:
  std::string id_;
  ObjectWillChange willChange_;
  Published<std::vector<WebMessage>> history_;
  Published<bool> isReceivingMessage_;
};

}  // namespace tarvix
