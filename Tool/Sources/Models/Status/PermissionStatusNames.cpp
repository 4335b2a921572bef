// Case names of the permission enumerations.
#include "Status/PermissionStatusNames.h"

namespace tarvix {

std::string caseName(ObservedAXStatus status) {
  switch (status) {
    case ObservedAXStatus::unknown:
      return "unknown";
    case ObservedAXStatus::notGranted:
      return "notGranted";
    case ObservedAXStatus::granted:
      return "granted";
  }
  return std::to_string(static_cast<long long>(status));  // a value outside the enumeration, as it came
}

std::string caseName(ExtensionPermissionStatus status) {
  switch (status) {
    case ExtensionPermissionStatus::unknown:
      return "unknown";
    case ExtensionPermissionStatus::notGranted:
      return "notGranted";
    case ExtensionPermissionStatus::disabled:
      return "disabled";
    case ExtensionPermissionStatus::granted:
      return "granted";
  }
  return std::to_string(static_cast<long long>(status));  // a value outside the enumeration, as it came
}

}  // namespace tarvix
