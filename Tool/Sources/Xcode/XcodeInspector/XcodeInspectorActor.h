// `XcodeInspectorActor`: the one serial context of the Xcode model. Its work blocks on synchronous
// Accessibility reads (each bounded by a messaging timeout), so it runs on a thread of its own rather
// than on a strand of the shared pool.
#pragma once

#include "Concurrency/Concurrency.h"

namespace tarvix {

class XcodeInspectorActor {
 public:
  /// The actor, made on first use and kept for the life of the process.
  static Actor& shared();
  static const ExecutorRef& executor() { return shared().executor(); }
  static bool isIsolated() { return shared().isIsolated(); }
};

}  // namespace tarvix
