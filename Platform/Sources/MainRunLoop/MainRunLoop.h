// A program with a Qt application runs its main executor from Qt's event loop, as a Mac program's main
// run loop runs its main queue.
#pragma once

namespace tarvix {

/// Binds the main executor to the calling thread (the one that made the Qt application) and runs its
/// work from Qt's event loop each time work is queued.
void driveMainExecutorFromQt();

}  // namespace tarvix
