// The agent's actor.
#include "Taskweave/TaskweaveActor.h"

namespace tarvix {

Actor& TaskweaveActor::shared() {
  static auto* actor = new Actor(makeStrand());
  return *actor;
}

}  // namespace tarvix
