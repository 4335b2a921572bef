// `ChatMessage`: one entry of a chat conversation, the record every chat route creates and updates,
// with its role, status and request type. A plain value; copies are independent.
//
// `status` and `content` are reached through accessors because writing them has effects: a change
// of `content` drops the cached `tokensCount`, and a status leaving `inProgress` calls the
// `completionHandler` once, synchronously, with the message as it is after the change.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "JSONCoding/JSONCoding.h"
#include "TaskweaveModel/KnowledgeList.h"

namespace tarvix {

enum class ChatMessageRole { system, user, assistant };
enum class ChatMessageStatus { inProgress, success, canceled, failed };
enum class ChatMessageType {
  nl2Code,
  session,
  docstring,
  explain,
  splitFunction,
  optimizeFunction,
  inlineComment,
  tarvixPlus,
  thirdParty,
  unitTest,
  help,
};

template <>
struct RawValueCases<ChatMessageRole> {
  using R = ChatMessageRole;
  static constexpr std::string_view typeName = "ChatMessage.Role";
  static constexpr auto cases = std::to_array<std::pair<R, std::string_view>>({
      {R::system, "system"},
      {R::user, "user"},
      {R::assistant, "assistant"},
  });
};

template <>
struct RawValueCases<ChatMessageStatus> {
  using S = ChatMessageStatus;
  static constexpr std::string_view typeName = "ChatMessage.MessageStatus";
  static constexpr auto cases = std::to_array<std::pair<S, std::string_view>>({
      {S::inProgress, "inProgress"},
      {S::success, "success"},
      {S::canceled, "canceled"},
      {S::failed, "failed"},
  });
};

template <>
struct RawValueCases<ChatMessageType> {
  using T = ChatMessageType;
  static constexpr std::string_view typeName = "ChatMessage.MessageType";
  static constexpr auto cases = std::to_array<std::pair<T, std::string_view>>({
      {T::nl2Code, "nl2Code"},
      {T::session, "session"},
      {T::docstring, "docstring"},
      {T::explain, "explain"},
      {T::splitFunction, "splitFunction"},
      {T::optimizeFunction, "optimizeFunction"},
      {T::inlineComment, "inlineComment"},
      {T::tarvixPlus, "tarvixPlus"},
      {T::thirdParty, "thirdParty"},
      {T::unitTest, "unitTest"},
      {T::help, "help"},
  });
};

class ChatMessage {
 public:
  using Role = ChatMessageRole;
  using MessageStatus = ChatMessageStatus;
  using MessageType = ChatMessageType;
  using CompletionHandler = std::function<void(const ChatMessage&)>;

  /// A function call a model asked for. Coded as an object with exactly "name" and "arguments".
  struct FunctionCall {
    std::string name;
    std::string arguments;

    friend bool operator==(const FunctionCall&, const FunctionCall&) = default;
    JSON toJSON() const;
    static FunctionCall fromJSON(const JSONDecoder& decoder);
  };

  /// The type of a custom command's slash, compared exactly: "functionComment" docstring,
  /// "inlineComment", "explain", "optimize" optimizeFunction, "functionSplit" splitFunction,
  /// "autoTest" unitTest; none and every other slash nl2Code.
  static MessageType fromSlash(const std::optional<std::string>& slash);

  ChatMessage(std::string id, Role role, MessageStatus status, MessageType type,
              std::optional<std::string> content, std::optional<std::string> code = std::nullopt,
              std::optional<std::int64_t> tokensCount = std::nullopt, std::string chatId = "",
              std::int64_t intId = 0, std::optional<std::int64_t> replyTo = std::nullopt,
              std::optional<std::int64_t> conversationId = std::nullopt,
              std::optional<std::string> agent = std::nullopt,
              std::optional<std::string> slash = std::nullopt,
              std::optional<std::vector<KnowledgeList>> knowledgeList = std::nullopt);

  Role role;

  MessageStatus status() const { return status_; }
  /// Calls `completionHandler` when the status leaves `inProgress`; any other change calls nothing.
  void setStatus(MessageStatus status);

  /// Absent by default.
  CompletionHandler completionHandler;
  MessageType type;
  /// Empty for the memory's system message.
  std::string chatId;

  const std::optional<std::string>& content() const { return content_; }
  /// Every write clears `tokensCount`.
  void setContent(std::optional<std::string> content);
  /// Appends to the content, or makes `chunk` the content when there is none.
  void appendContent(std::string_view chunk);

  /// The Taskweave route's answer sections.
  std::optional<std::vector<JSON>> dynamicSections;
  /// The engine route's chunk list.
  std::optional<std::vector<JSON>> contentChunk;
  std::optional<std::string> code;
  std::optional<std::string> agent;
  std::optional<std::string> slash;
  std::optional<bool> intentRecognition;
  std::string id;
  /// The message's sequence number in the conversation.
  std::int64_t intId = 0;
  /// On an answer: the `intId` of its question.
  std::optional<std::int64_t> replyTo;
  std::optional<std::int64_t> conversationId;
  std::optional<std::vector<KnowledgeList>> knowledgeList;
  std::optional<std::int64_t> tokensCount;

  /// By `id` and `intId` only.
  friend bool operator==(const ChatMessage& lhs, const ChatMessage& rhs) {
    return lhs.id == rhs.id && lhs.intId == rhs.intId;
  }

 private:
  MessageStatus status_;
  std::optional<std::string> content_;
};

}  // namespace tarvix
