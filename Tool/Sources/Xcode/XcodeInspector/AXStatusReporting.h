// Telling the service status whether an Accessibility call worked: a success reports `granted`,
// kAXErrorAPIDisabled (-25211) `notGranted`; any other failure reports nothing. The report runs in a
// task of its own and the caller does not wait for it.
#pragma once

#include "Accessibility/AXError.h"
#include "Status/PermissionStatus.h"

namespace tarvix {

void reportAXStatus(ObservedAXStatus status);
/// `granted` for success, `notGranted` for apiDisabled, nothing otherwise.
void reportAXStatus(AXError result);

}  // namespace tarvix
