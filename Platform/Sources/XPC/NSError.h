// Foundation's error value as it crosses XPC: a domain, a code and the user-facing text under
// NSLocalizedDescriptionKey. It travels on the bus as the struct "(sis)"; where a reply may carry no
// error, as "(b(sis))", a present-flag before it.
//
// It is also what the client throws, so that a reply error and a failure of the connection reach the
// caller as the NSError that describes them.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

namespace tarvix {

class NSError : public std::runtime_error {
 public:
  NSError(std::string domain, std::int32_t code, std::string localizedDescription);

  const std::string& domain() const { return domain_; }
  std::int32_t code() const { return code_; }
  /// The text under NSLocalizedDescriptionKey (what() says the same).
  const std::string& localizedDescription() const { return localizedDescription_; }
  /// "Error Domain=<domain> Code=<code> \"<text>\"", as Foundation describes an error.
  std::string description() const;

  friend bool operator==(const NSError& a, const NSError& b) {
    return a.domain_ == b.domain_ && a.code_ == b.code_ && a.localizedDescription_ == b.localizedDescription_;
  }

 private:
  std::string domain_;
  std::int32_t code_;
  std::string localizedDescription_;
};

/// Foundation's errors of XPC connections, in NSCocoaErrorDomain.
inline constexpr char NSCocoaErrorDomain[] = "NSCocoaErrorDomain";
inline constexpr std::int32_t NSXPCConnectionInterrupted = 4097;
inline constexpr std::int32_t NSXPCConnectionInvalid = 4099;
inline constexpr std::int32_t NSXPCConnectionReplyInvalid = 4101;

/// An XPC connection error for the service `serviceName`; `reason` says what the bus reported.
NSError xpcConnectionError(std::int32_t code, const std::string& serviceName, const std::string& reason);

/// The wire forms: "(sis)" and "(b(sis))".
using NSErrorWire = std::tuple<std::string, std::int32_t, std::string>;
NSErrorWire toWire(const NSError& error);
NSError fromWire(NSErrorWire wire);
std::optional<NSErrorWire> toWire(const std::optional<NSError>& error);
std::optional<NSError> fromWire(std::optional<NSErrorWire> wire);

}  // namespace tarvix
