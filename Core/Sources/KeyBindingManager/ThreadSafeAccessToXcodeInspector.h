// Two facts of the Xcode model mirrored as plain values on the main thread, so that the key-event
// tap's callback reads them at once: whether an Xcode is frontmost and whether a source editor has
// focus. It also reports each disabling of the key-binding tap.
//
// Main thread only: the subscriptions are delivered on the main executor.
#pragma once

#include "Observation/Subscription.h"

#include <functional>
#include <memory>
#include <vector>

namespace tarvix {

class XcodeInspector;

class ThreadSafeAccessToXcodeInspector {
 public:
  /// Follows `XcodeInspector::shared()`; made on first use and kept for the process.
  static const std::shared_ptr<ThreadSafeAccessToXcodeInspector>& shared();
  /// Follows `inspector` (none: the flags stay as a test sets them); `hookDisabled` runs for each
  /// "HookIsDisabled" (the shared one logs and reports the Tracker event "TarvixError").
  static std::shared_ptr<ThreadSafeAccessToXcodeInspector> make(std::shared_ptr<XcodeInspector> inspector,
                                                                std::function<void()> hookDisabled);

  bool hasActiveXcode = false;
  bool hasFocusedEditor = false;

 private:
  ThreadSafeAccessToXcodeInspector() = default;
  std::vector<Subscription> cancellable_;
};

}  // namespace tarvix
