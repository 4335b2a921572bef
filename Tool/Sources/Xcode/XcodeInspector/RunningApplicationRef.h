// How the Xcode model holds a running application: the workspace's shared object, whose active and
// terminated states follow the platform.
#pragma once

#include "AppKit/RunningApplication.h"

#include <memory>

namespace tarvix {

using RunningApplicationRef = std::shared_ptr<RunningApplication>;

}  // namespace tarvix
