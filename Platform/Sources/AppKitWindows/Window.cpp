// What every window implementation shares.
#include "AppKitWindows/Window.h"

#include <cmath>

namespace tarvix {

bool isUsableFrame(const CGRect& frame) {
  for (double component : {frame.origin.x, frame.origin.y, frame.size.width, frame.size.height}) {
    if (!std::isfinite(component)) return false;
  }
  return frame.size.width >= 0 && frame.size.height >= 0;
}

}  // namespace tarvix
