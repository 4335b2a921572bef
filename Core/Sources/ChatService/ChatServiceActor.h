// `ChatServiceActor`: the one serial context of the chat services' reply state. The send entries,
// the stream worker and the pieces it runs, the stop and the plug-in report step run on it; every
// chat service of the process shares it. It is a strand of the shared pool: the replies' slow
// work (agent requests, the memory's actor) is awaited, never waited for on it.
#pragma once

#include "Concurrency/Concurrency.h"

namespace tarvix {

class ChatServiceActor {
 public:
  /// The actor, made on first use and kept for the life of the process.
  static Actor& shared();
  static const ExecutorRef& executor() { return shared().executor(); }
  static bool isIsolated() { return shared().isIsolated(); }
};

}  // namespace tarvix
