// `ServiceActor`: the service core's one serial executor. The workspace table, every workspace and
// filespace, the command handler and the XPC request bodies run on it, one at a time. Its work reads
// Accessibility synchronously (the focused editor, Xcode's windows), so it has a thread of its own
// instead of a strand of the shared pool.
#pragma once

#include "Concurrency/Concurrency.h"

namespace tarvix {

class ServiceActor {
 public:
  /// Made on first use, from any thread, and kept for the life of the process.
  static Actor& shared();
  static const ExecutorRef& executor() { return shared().executor(); }
  static bool isIsolated() { return shared().isIsolated(); }
};

}  // namespace tarvix
