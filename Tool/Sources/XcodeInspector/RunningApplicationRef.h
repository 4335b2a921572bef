// How the Xcode model holds a running application.
#pragma once

#include <memory>

namespace tarvix {

class RunningApplication;
using RunningApplicationRef = std::shared_ptr<RunningApplication>;

}  // namespace tarvix
