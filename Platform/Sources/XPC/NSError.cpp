// Foundation's error value, its XPC connection errors and its wire form.
#include "XPC/NSError.h"

namespace tarvix {

// The base class is initialised first and copies the text; only then may the last member move from
// the parameter. That keeps what() and localizedDescription() equal.
NSError::NSError(std::string domain, std::int32_t code, std::string localizedDescription)
    : std::runtime_error(localizedDescription),
      domain_(std::move(domain)),
      code_(code),
      localizedDescription_(std::move(localizedDescription)) {}

std::string NSError::description() const {
  return "Error Domain=" + domain_ + " Code=" + std::to_string(code_) + " \"" + localizedDescription_ + "\"";
}

NSError xpcConnectionError(std::int32_t code, const std::string& serviceName, const std::string& reason) {
  std::string what;
  switch (code) {
    case NSXPCConnectionInterrupted:
      what = "The connection to service named " + serviceName + " was interrupted";
      break;
    case NSXPCConnectionReplyInvalid:
      what = "The reply from service named " + serviceName + " was invalid";
      break;
    // Covers NSXPCConnectionInvalid and any other code; the code itself is passed on unchanged.
    default:
      what = "The connection to service named " + serviceName + " was invalidated";
      break;
  }
  // An empty reason ends the sentence with a period; a reason "closed" gives "... was invalidated:
  // closed", with no period added.
  return NSError(NSCocoaErrorDomain, code, reason.empty() ? what + "." : what + ": " + reason);
}

NSErrorWire toWire(const NSError& error) {
  return {error.domain(), error.code(), error.localizedDescription()};
}

NSError fromWire(NSErrorWire wire) {
  // The names refer into the by-value parameter, so the moves below empty this function's tuple.
  auto& [domain, code, text] = wire;
  return NSError(std::move(domain), code, std::move(text));
}

std::optional<NSErrorWire> toWire(const std::optional<NSError>& error) {
  // No error stays no error, so the present-flag on the wire is preserved.
  if (!error) return std::nullopt;
  return toWire(*error);
}

std::optional<NSError> fromWire(std::optional<NSErrorWire> wire) {
  if (!wire) return std::nullopt;
  return fromWire(std::move(*wire));
}

}  // namespace tarvix
