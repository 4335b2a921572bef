// The strategy's coding and the do-nothing progress report.
#include "ChatService/ChatGPTFunction.h"

namespace tarvix {

// Has the signature of `ReportProgress`, so it can be stored as one, and the caller can await it
// like a real report.
Task<void> ChatGPTFunction::noProgress(std::string) {
  co_return;
}

std::optional<std::string> FunctionCallStrategy::functionName() const {
  if (const auto* named = std::get_if<CallFunctionNamed>(&value_)) return named->name;
  return std::nullopt;
}

JSON FunctionCallStrategy::toJSON() const {
  if (std::holds_alternative<None>(value_)) return "none";
  if (std::holds_alternative<Auto>(value_)) return "auto";
  // `std::get` cannot throw here because the other two alternatives have already returned.
  return std::get<CallFunctionNamed>(value_).toJSON();
}

}  // namespace tarvix
