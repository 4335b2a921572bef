// `TaskweaveActor`: the one serial context of the Taskweave agent. The service's operations, its
// feature cache and every step of a conversation run on it. It is a strand of the shared pool: the
// agent's slow work (HTTP requests, rg runs) is awaited, never waited for on it.
#pragma once

#include "Concurrency/Concurrency.h"

namespace tarvix {

class TaskweaveActor {
 public:
  /// The actor, made on first use and kept for the life of the process.
  static Actor& shared();
  static const ExecutorRef& executor() { return shared().executor(); }
  static bool isIsolated() { return shared().isIsolated(); }
};

}  // namespace tarvix
