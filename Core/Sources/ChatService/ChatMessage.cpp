// The message record's effects on write, its function-call coding and the slash table.
#include "ChatService/ChatMessage.h"

#include <array>
#include <utility>

namespace tarvix {

// Writes `status_` and `content_` directly, so creating a message calls no handler and keeps the
// `tokensCount` passed in. The initializers follow the order in which the members are declared,
// which differs from the order of the parameters.
ChatMessage::ChatMessage(std::string id, Role role, MessageStatus status, MessageType type,
                         std::optional<std::string> content, std::optional<std::string> code,
                         std::optional<std::int64_t> tokensCount, std::string chatId, std::int64_t intId,
                         std::optional<std::int64_t> replyTo, std::optional<std::int64_t> conversationId,
                         std::optional<std::string> agent, std::optional<std::string> slash,
                         std::optional<std::vector<KnowledgeList>> knowledgeList)
    : role(role),
      type(type),
      chatId(std::move(chatId)),
      code(std::move(code)),
      agent(std::move(agent)),
      slash(std::move(slash)),
      id(std::move(id)),
      intId(intId),
      replyTo(replyTo),
      conversationId(conversationId),
      knowledgeList(std::move(knowledgeList)),
      tokensCount(tokensCount),
      status_(status),
      content_(std::move(content)) {}

ChatMessage::MessageType ChatMessage::fromSlash(const std::optional<std::string>& slash) {
  // The array length is written out, so a new row needs the number raised too.
  static constexpr std::array<std::pair<std::string_view, MessageType>, 6> table{{
      {"functionComment", MessageType::docstring},
      {"inlineComment", MessageType::inlineComment},
      {"explain", MessageType::explain},
      {"optimize", MessageType::optimizeFunction},
      {"functionSplit", MessageType::splitFunction},
      {"autoTest", MessageType::unitTest},
  }};
  if (!slash) return MessageType::nl2Code;
  for (const auto& [name, type] : table) {
    if (*slash == name) return type;
  }
  return MessageType::nl2Code;
}

void ChatMessage::setStatus(MessageStatus status) {
  // The old status is kept because the new one must be stored before the handler runs and reads
  // the message. From `inProgress` to `success` calls the handler; from `success` to `failed`, or
  // `inProgress` to `inProgress`, does not.
  const MessageStatus previous = status_;
  status_ = status;
  if (previous == MessageStatus::inProgress && status != MessageStatus::inProgress && completionHandler) {
    completionHandler(*this);
  }
}

void ChatMessage::setContent(std::optional<std::string> content) {
  content_ = std::move(content);
  // The count belonged to the old text. The constructor can set both, but after a write the count
  // has to be assigned again.
  tokensCount.reset();
}

void ChatMessage::appendContent(std::string_view chunk) {
  if (content_) {
    content_->append(chunk);
  } else {
    // An empty chunk also lands here when there is no content, and turns absent content into an
    // empty string.
    content_ = std::string(chunk);
  }
  tokensCount.reset();
}

JSON ChatMessage::FunctionCall::toJSON() const {
  return JSON{{"name", name}, {"arguments", arguments}};
}

ChatMessage::FunctionCall ChatMessage::FunctionCall::fromJSON(const JSONDecoder& decoder) {
  // The braces fill the fields in declaration order, so `name` is decoded first, then `arguments`.
  return {decoder.decode<std::string>("name"), decoder.decode<std::string>("arguments")};
}

}  // namespace tarvix
