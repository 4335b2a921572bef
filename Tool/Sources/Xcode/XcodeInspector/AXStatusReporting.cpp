// Accessibility results handed on to the service status.
#include "XcodeInspector/AXStatusReporting.h"

#include "Concurrency/Concurrency.h"
#include "Status/Status.h"

namespace tarvix {

void reportAXStatus(ObservedAXStatus status) {
  spawn(sharedPool(), Status::shared()->updateAXStatus(status));
}

void reportAXStatus(AXError result) {
  if (result == AXError::success) return reportAXStatus(ObservedAXStatus::granted);
  if (result == AXError::apiDisabled) reportAXStatus(ObservedAXStatus::notGranted);
}

}  // namespace tarvix
