// The chat services' actor.
#include "ChatService/ChatServiceActor.h"

namespace tarvix {

Actor& ChatServiceActor::shared() {
  static auto* actor = new Actor(makeStrand());
  return *actor;
}

}  // namespace tarvix
