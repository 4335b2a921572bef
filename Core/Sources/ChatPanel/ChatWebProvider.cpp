/*
 * Turns the page's actions into callback calls. The page names messages by number, so actions on a
 * single message first look it up in the published history and pass on its uuid; an unknown number
 * or an empty callback makes the action do nothing. Copied code is also trimmed and re-indented on
 * the way.
 */
#include "ChatPanel/ChatWebProvider.h"

#include "Foundation/RegularExpression.h"

#include <random>

namespace tarvix {
namespace {

std::string makeUUID() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string uuid;
  for (int index = 0; index < 32; ++index) {
    // The index counts digits, not characters, which gives groups of 8, 4, 4, 4 and 12, 36
    // characters in all.
    if (index == 8 || index == 12 || index == 16 || index == 20) uuid += '-';
    int value = digit(device);
    if (index == 12) value = 4;                // version 4
    // Keeps the two low bits, so the digit is 8, 9, A or B: a drawn 13 gives 8 + 1 = 9.
    if (index == 16) value = 8 + (value & 3);  // the variant
    uuid += "0123456789ABCDEF"[value];
  }
  return uuid;
}

// The comments of a docstring answer, each with the whitespace before it; empty without one.
std::string docstringComments(const std::string& code) {
  // The block form is lazy and stops at the first closing mark, so code between two block comments
  // is left out.
  auto expression = RegularExpression::make(R"(\s*//.*|\s*/\*[\s\S]*?\*/)");
  if (!expression) return code;
  std::string comments;
  for (const auto& match : expression->matches(code)) comments += match.text(0);
  return comments;
}

}  // namespace

// Both published values keep a pointer to willChange_, which therefore has to stay declared before
// them in the class.
ChatWebProvider::ChatWebProvider(std::vector<WebMessage> history, bool isReceivingMessage,
                                 Callbacks callbacks)
    : ChatWebProviderCallbacks(std::move(callbacks)),
      id_(makeUUID()),
      history_(std::move(history), &willChange_),
      isReceivingMessage_(isReceivingMessage, &willChange_) {}

void ChatWebProvider::send(WebMessage message) {
  if (onMessageSend) onMessageSend(std::move(message));
}

void ChatWebProvider::stopReceiving() {
  if (onStop) onStop();
}

void ChatWebProvider::clearHistory() {
  if (onClear) onClear();
}

// Returns a copy, so the result stays valid when the mirror replaces the history.
std::optional<WebMessage> ChatWebProvider::message(std::int64_t id) const {
  const auto messages = history_.get();
  for (const auto& message : messages) {
    if (message.id == id) return message;
  }
  return std::nullopt;
}

void ChatWebProvider::deleteMessage(std::int64_t id) {
  auto found = message(id);
  if (found && onDeleteMessage) onDeleteMessage(found->uuid);
}

// For an answer 7 with replyTo 6, the callback gets the uuid of message 6. Nothing happens if
// either message is missing.
void ChatWebProvider::regenerate(std::int64_t id) {
  auto answer = message(id);
  if (!answer || !answer->replyTo) return;
  auto question = message(*answer->replyTo);
  if (question && onRegenerate) onRegenerate(question->uuid);
}

void ChatWebProvider::generatedCodeCopied(std::int64_t id, const std::string& code, CopyButtonType type) {
  auto found = message(id);
  if (!found) return;
  std::string handed = found->type == WebMessage::MessageType::docstring ? docstringComments(code) : code;
  // A plain copy keeps its own indentation. Applied code is aligned only if the question is still
  // in the history and had code; otherwise it is handed on as it is.
  if (type != CopyButtonType::copy && found->replyTo) {
    auto question = message(*found->replyTo);
    if (question && question->code) handed = alignIndentation(handed, stripCodeFence(*question->code));
  }
  if (onGeneratedCodeCopied) onGeneratedCodeCopied(found->uuid, std::move(handed), type);
}

void ChatWebProvider::feedback(std::int64_t id, std::optional<std::string> chatId,
                               std::optional<std::string> isLike, std::optional<std::string> otherFeedback,
                               std::optional<bool> incompleteContent, std::optional<bool> incorrectFormat,
                               std::optional<bool> irrelevantAnswer, std::optional<bool> notHelpful) {
  auto found = message(id);
  if (!found || !onFeedback) return;
  onFeedback(found->uuid, std::move(chatId), std::move(isLike), std::move(otherFeedback), incompleteContent,
             incorrectFormat, irrelevantAnswer, notHelpful);
}

void ChatWebProvider::webViewInit() {
  if (onWebViewInit) onWebViewInit();
}

// Once the callback has returned its task, the coroutine no longer touches the provider.
Task<std::optional<JSON>> ChatWebProvider::taskweaveAPIProxy(std::string api, std::optional<JSON> params) {
  if (!onTaskweaveAPIProxy) co_return std::nullopt;
  auto asking = onTaskweaveAPIProxy(std::move(api), std::move(params));
  auto answer = co_await std::move(asking);
  co_return answer;
}

std::vector<std::string> ChatWebProvider::getOpenAndRecentFiles() const {
  return onGetOpenAndRecentFiles ? onGetOpenAndRecentFiles() : std::vector<std::string>{};
}

}  // namespace tarvix
