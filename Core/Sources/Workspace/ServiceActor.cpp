/*
 * Builds one heap actor that static destruction at exit never touches.
 */
#include "Workspace/ServiceActor.h"

namespace tarvix {

Actor& ServiceActor::shared() {
  static Actor* actor = new Actor(makeDedicatedThread("ServiceActor"));
  return *actor;
}

}  // namespace tarvix
