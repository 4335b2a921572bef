// The case names of the permission enumerations, for log lines ("Status.AXStatusChangedTo:granted").
#pragma once

#include "Status/PermissionStatus.h"

#include <string>

namespace tarvix {

/// "unknown", "notGranted" or "granted"; the raw value for one outside the enumeration.
std::string caseName(ObservedAXStatus status);
/// "unknown", "notGranted", "disabled" or "granted"; the raw value for one outside the enumeration.
std::string caseName(ExtensionPermissionStatus status);

}  // namespace tarvix
