// The result code of every Accessibility call, and the exception that carries one.
//
// The numbers are the platform's published ones; code that compares results (a missing permission is
// `apiDisabled`, -25211) relies on them. Bridged to a system error an AXError has the category
// "ApplicationServices.AXError" and its raw value as the code.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <system_error>

namespace tarvix {

enum class AXError : std::int32_t {
  success = 0,
  failure = -25200,
  illegalArgument = -25201,
  invalidUIElement = -25202,
  invalidUIElementObserver = -25203,
  cannotComplete = -25204,
  attributeUnsupported = -25205,
  actionUnsupported = -25206,
  notificationUnsupported = -25207,
  notImplemented = -25208,
  notificationAlreadyRegistered = -25209,
  notificationNotRegistered = -25210,
  apiDisabled = -25211,
  noValue = -25212,
  parameterizedAttributeUnsupported = -25213,
  notEnoughPrecision = -25214,
};

constexpr std::int32_t rawValue(AXError error) {
  return static_cast<std::int32_t>(error);
}

/// The platform's constant name ("kAXErrorAPIDisabled"), or the number for a code outside the list.
std::string axErrorName(AXError error);

/// "ApplicationServices.AXError"; its messages are the constant names.
const std::error_category& axErrorCategory();
std::error_code make_error_code(AXError error);

/// An AXError thrown: what the generic attribute reads throw. It has no text of its own beyond the
/// code's name.
class AXErrorException final : public std::system_error {
 public:
  explicit AXErrorException(AXError error) : std::system_error(make_error_code(error)), error_(error) {}
  AXError error() const noexcept { return error_; }

 private:
  AXError error_;
};

}  // namespace tarvix

template <>
struct std::is_error_code_enum<tarvix::AXError> : std::true_type {};
