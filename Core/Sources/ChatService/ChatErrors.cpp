/*
 * Finds the text for a failed reply from the exception itself. `chatFailureText` rethrows the
 * stored exception to recover its type, asks `chatErrorText` for a link error's text and otherwise
 * falls back to `what()`. `chatErrorText` keeps no fallback of its own, so its callers can tell a
 * link error from any other.
 */
#include "ChatService/ChatErrors.h"

#include "JSONRPC/Errors.h"

namespace tarvix {

namespace {

// The decoding error's own description, without the link's lead-in.
std::string decodingDescription(const jsonrpc::JSONRPCError& error) {
  static constexpr std::string_view leadIn = "A message could not be decoded: ";
  std::string text = error.what();
  // Searching from position 0 only tests the start, so a description without the lead-in is
  // returned whole.
  if (text.rfind(leadIn, 0) == 0) text.erase(0, leadIn.size());
  return text;
}

}  // namespace

std::optional<std::string> chatErrorText(const std::exception& error) {
  const auto* link = dynamic_cast<const jsonrpc::JSONRPCError*>(&error);
  if (!link) return std::nullopt;
  using Kind = jsonrpc::JSONRPCError::Kind;
  switch (link->kind()) {
    case Kind::serverError:
      return "服务异常: (" + std::to_string(link->code()) + ") " + link->serverMessage();
    case Kind::timedOut:
      return "Timeout";
    case Kind::serverUnavailable:
      return "服务未启动。";
    case Kind::decodingFailed:
      return "无法解码请求: " + decodingDescription(*link);
  }
  // A link error of a kind not listed above ends here, and `chatFailureText` then shows its
  // `what()`.
  return std::nullopt;
}

std::string chatFailureText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    if (auto text = chatErrorText(thrown)) return *text;
    return thrown.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace tarvix
