// The buttons under a chat message: copy a code block, copy the whole answer, accept code into the
// editor, rate the answer, regenerate it.
#include "AppKit/Pasteboard.h"
#include "ChatPanel/ChatPageEvents.h"
#include "ChatPanel/WebViewEventListener.h"
#include "Foundation/RequiredOutput.h"

namespace tarvix {
namespace {

using Reply = WebViewEventListener::Reply;

// Reads a string, a bool or, for other types, a 64-bit integer. A value of the wrong type counts
// as absent: a "messageId" of "12" in quotes gives nothing, where a plain 12 gives 12.
template <class T>
std::optional<T> member(const JSON& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (found->is_string()) return found->get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (found->is_boolean()) return found->get<bool>();
  } else {
    if (found->is_number_integer()) return found->get<std::int64_t>();
  }
  return std::nullopt;
}

void putOnPasteboard(const std::string& text) {
  auto pasteboard = Pasteboard::general();
  pasteboard->clearContents();
  pasteboard->setString(text);
}

// Picks how accepted code is applied from the slash command of the message it belongs to. Without
// a provider, a message or a slash the comparisons are false, which gives applyToTop.
CopyButtonType acceptKind(const std::shared_ptr<ChatWebProvider>& provider, std::int64_t messageId) {
  auto message = provider ? provider->message(messageId) : std::nullopt;
  const auto slash = message ? message->slash : std::nullopt;
  const bool replacesSelection = slash == "inlineComment" || slash == "optimize" || slash == "functionSplit";
  return replacesSelection ? CopyButtonType::apply : CopyButtonType::applyToTop;
}

// The rating and the form are reported separately: content holding both "isLike" and
// "userFeedback" makes two provider calls, and content with neither makes none. Form fields that
// are missing or of the wrong type are passed on as absent.
void feedback(const std::shared_ptr<ChatWebProvider>& provider, std::int64_t messageId, const JSON& content) {
  if (!provider) return;
  if (auto isLike = member<std::string>(content, "isLike"))
    provider->feedback(messageId, std::nullopt, isLike);
  auto form = content.find("userFeedback");
  if (form == content.end() || !form->is_object()) return;
  provider->feedback(messageId, std::nullopt, std::nullopt, member<std::string>(*form, "otherFeedback"),
                     member<bool>(*form, "incompleteContent"), member<bool>(*form, "incorrectFormat"),
                     member<bool>(*form, "irrelevantAnswer"), member<bool>(*form, "notHelpful"));
}

// Checks the request before acting on it. One without an integer "messageId" and a text "action",
// or with unusable content for a copy or accept, returns without a reply. A recognised action that
// gets through is answered with an empty reply, even when no provider was there to act on it.
void handleMessageAction(WebViewEventListener& listener, const JSON& message, const Reply& reply) {
  const JSON& data = pageData(message);
  if (!data.is_object()) return;
  const auto messageId = member<std::int64_t>(data, "messageId");
  const auto action = member<std::string>(data, "action");
  if (!messageId || !action) return;
  auto provider = listener.provider();
  if (*action == "copy") {
    auto code = member<std::string>(data, "content");
    if (!code) return;
    // Copied before the provider is asked, so the text is copied even without one.
    putOnPasteboard(*code);
    if (provider) provider->generatedCodeCopied(*messageId, *code, CopyButtonType::copy);
  } else if (*action == "copyAll") {
    // Here "content" is the number of the message to copy, and it is used in place of "messageId"
    // from there on.
    auto id = member<std::int64_t>(data, "content");
    if (!id) return;
    // The text comes from the provider's own message, so without a provider or a match the
    // pasteboard keeps what it had.
    if (auto whole = provider ? provider->message(*id) : std::nullopt) {
      putOnPasteboard(whole->content);
      provider->generatedCodeCopied(*id, whole->content, CopyButtonType::copy);
    }
  } else if (*action == "accept") {
    auto code = member<std::string>(data, "content");
    if (!code) return;
    // The pasteboard is not touched here; the provider is given the code and the kind that says
    // how to apply it.
    if (provider) provider->generatedCodeCopied(*messageId, *code, acceptKind(provider, *messageId));
  } else if (*action == "feedback") {
    auto content = data.find("content");
    if (content != data.end() && content->is_object()) feedback(provider, *messageId, *content);
  } else if (*action == "regenerate") {
    if (provider) provider->regenerate(*messageId);
  } else {
    printRequiredLine(*action + " undefined");
    return;
  }
  reply(std::nullopt);
}

}  // namespace

void installMessageActions(WebViewEventListener& listener) {
  listener.setHandler(WebViewEvent::messageActionTriggerEvent,
                      [weak = listener.weak_from_this()](auto&, const JSON& message, Reply reply) {
                        // The message is copied and the reply moved into the work, since both are
                        // needed after this handler has returned.
                        onMain(weak, [message, reply = std::move(reply)](WebViewEventListener& listener) {
                          handleMessageAction(listener, message, reply);
                        });
                      });
}

}  // namespace tarvix
