// Names and the error category of the Accessibility result codes.
#include "Accessibility/AXError.h"

namespace tarvix {

// Turns Accessibility result codes into text and into standard error codes. A std::error_code made
// here pairs the raw number with one shared category object. Asking that code for its message
// casts the number back to AXError and runs the same switch, so both routes give the same text.
std::string axErrorName(AXError error) {
  switch (error) {
    case AXError::success:
      return "kAXErrorSuccess";
    case AXError::failure:
      return "kAXErrorFailure";
    case AXError::illegalArgument:
      return "kAXErrorIllegalArgument";
    case AXError::invalidUIElement:
      return "kAXErrorInvalidUIElement";
    case AXError::invalidUIElementObserver:
      return "kAXErrorInvalidUIElementObserver";
    case AXError::cannotComplete:
      return "kAXErrorCannotComplete";
    case AXError::attributeUnsupported:
      return "kAXErrorAttributeUnsupported";
    case AXError::actionUnsupported:
      return "kAXErrorActionUnsupported";
    case AXError::notificationUnsupported:
      return "kAXErrorNotificationUnsupported";
    case AXError::notImplemented:
      return "kAXErrorNotImplemented";
    case AXError::notificationAlreadyRegistered:
      return "kAXErrorNotificationAlreadyRegistered";
    case AXError::notificationNotRegistered:
      return "kAXErrorNotificationNotRegistered";
    case AXError::apiDisabled:
      return "kAXErrorAPIDisabled";
    case AXError::noValue:
      return "kAXErrorNoValue";
    case AXError::parameterizedAttributeUnsupported:
      return "kAXErrorParameterizedAttributeUnsupported";
    case AXError::notEnoughPrecision:
      return "kAXErrorNotEnoughPrecision";
  }
  // The switch has no default, so a value outside the enumerators lands here: -25215 becomes
  // "-25215".
  return std::to_string(rawValue(error));
}

namespace {

class AXErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "ApplicationServices.AXError"; }
  std::string message(int code) const override { return axErrorName(static_cast<AXError>(code)); }
};

}  // namespace

const std::error_category& axErrorCategory() {
  // Error categories compare by address, so a single instance must serve every code; the local
  // static is built once, on first use, even with several threads.
  static const AXErrorCategory category;
  return category;
}

// Success has raw value 0, so its std::error_code tests false, while apiDisabled (-25211) tests
// true.
std::error_code make_error_code(AXError error) {
  return {rawValue(error), axErrorCategory()};
}

}  // namespace tarvix
