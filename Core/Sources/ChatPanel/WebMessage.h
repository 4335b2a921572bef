// `WebMessage`: one chat message as the chat page sees it. The page names messages by the integer
// `id`; the chat service by the text `uuid`. `toDictionary()` is the page's form of a message (sent
// in answer to messagesFetchEvent and with every messagesRefreshEvent) and `fromDictionary` builds
// the question that querySendEvent carries. Optional fields are left out of the page form rather
// than sent empty.
#pragma once

#include "ChatService/ChatMessage.h"
#include "JSONCoding/JSONCoding.h"
#include "TaskweaveModel/KnowledgeList.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {

struct WebMessage {
  // The page's roles, types and statuses are the chat service's, raw values and all.
  using Role = ChatMessageRole;
  using MessageType = ChatMessageType;
  using MessageStatus = ChatMessageStatus;
  enum class Action { regenerate, feedback, copy, diff, accept, insertIntoTerminal, newFile, copyAll };
  enum class BuiltinAgent { tarvix, taskweave };

  std::int64_t id = -1;
  std::string uuid;
  MessageType type = MessageType::session;
  MessageStatus status = MessageStatus::inProgress;
  Role role = Role::assistant;
  std::string content;
  /// Structured content; the page gets it in place of the text.
  std::optional<std::vector<JSON>> contentChunk;
  std::optional<bool> stream;
  /// For a question, the code it asks about.
  std::optional<std::string> code;
  /// Whole seconds since 1970 when the record was made.
  std::int64_t timestamp = 0;
  /// The `id` of the question an answer replies to.
  std::optional<std::int64_t> replyTo;
  std::optional<std::vector<Action>> actions;
  std::optional<bool> supportAt;
  std::optional<std::map<std::int64_t, std::int64_t>> messageOrder;
  /// Sent to the page for answers only.
  std::optional<std::vector<JSON>> dynamicSections;
  /// A `BuiltinAgent` raw value or an engine plug-in's name.
  std::optional<std::string> agent;
  std::optional<std::string> slash;
  std::optional<bool> chatIntentRecognition;
  std::optional<std::vector<KnowledgeList>> knowledgeList;

  /// A mirror of one chat-service message: stamped now, `stream` true, the question-only fields absent.
  static WebMessage make(std::int64_t id, std::string uuid, MessageType type, MessageStatus status, Role role,
                         std::string content, std::optional<std::string> code = std::nullopt,
                         std::optional<std::int64_t> replyTo = std::nullopt,
                         std::optional<std::vector<Action>> actions = std::nullopt,
                         std::optional<std::string> agent = std::nullopt,
                         std::optional<std::string> slash = std::nullopt,
                         std::optional<std::vector<JSON>> contentChunk = std::nullopt,
                         std::optional<std::vector<JSON>> dynamicSections = std::nullopt);
  /// The question in querySendEvent's data; values of another type than expected count as absent.
  static WebMessage fromDictionary(const JSON& data);
  JSON toDictionary() const;

  bool operator==(const WebMessage&) const = default;
};

/// The type a question of the page gets from its agent and slash command.
WebMessage::MessageType messageTypeForQuestion(const std::optional<std::string>& agent,
                                               const std::optional<std::string>& slash);

/// The code of a fenced block without its fence lines, trimmed.
std::string stripCodeFence(const std::string& code);
/// `code` re-indented so that its first line has the indentation of `reference`'s first line.
std::string alignIndentation(const std::string& code, const std::string& reference);

template <>
struct RawValueCases<WebMessage::Action> {
  using A = WebMessage::Action;
  static constexpr std::string_view typeName = "WebMessage.Action";
  static constexpr auto cases = std::to_array<std::pair<A, std::string_view>>({
      {A::regenerate, "regenerate"},
      {A::feedback, "feedback"},
      {A::copy, "copy"},
      {A::diff, "diff"},
      {A::accept, "accept"},
      {A::insertIntoTerminal, "insertIntoTerminal"},
      {A::newFile, "newFile"},
      {A::copyAll, "copyAll"},
  });
};

template <>
struct RawValueCases<WebMessage::BuiltinAgent> {
  using B = WebMessage::BuiltinAgent;
  static constexpr std::string_view typeName = "WebMessage.BuiltinAgent";
  static constexpr auto cases =
      std::to_array<std::pair<B, std::string_view>>({{B::tarvix, "Tarvix"}, {B::taskweave, "Taskweave"}});
};

}  // namespace tarvix
