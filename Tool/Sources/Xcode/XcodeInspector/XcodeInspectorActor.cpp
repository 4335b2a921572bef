// The Xcode model's actor on its dedicated thread.
#include "XcodeInspector/XcodeInspectorActor.h"

namespace tarvix {

Actor& XcodeInspectorActor::shared() {
  static Actor* actor = new Actor(makeDedicatedThread("XcodeInspectorActor"));
  return *actor;
}

}  // namespace tarvix
