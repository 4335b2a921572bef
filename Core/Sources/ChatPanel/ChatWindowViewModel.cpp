#include "ChatPanel/ChatWindowViewModel.h"

#include <chrono>

namespace tarvix {

void ChatWindowViewModel::toggleDetached() {
  if (isFullScreen_.get() && isDetached_.get()) {
    exitDetachedMode();
    return;
  }
  isDetached_.set(!isDetached_.get());
}

void ChatWindowViewModel::exitDetachedMode() {
  if (!isFullScreen_.get()) {
    isDetached_.set(false);
    return;
  }
  spawn(MainExecutor::shared(), retryExitAfterFullScreen(weak_from_this()));
}

Task<void> ChatWindowViewModel::retryExitAfterFullScreen(std::weak_ptr<ChatWindowViewModel> weak) {
  if (auto model = weak.lock()) {
    if (auto window = model->chatWindow.lock()) window->toggleFullScreen();
  }
  // The window leaves full screen asynchronously; look again once it has had the time.
  co_await sleepFor(std::chrono::seconds(1));
  if (auto model = weak.lock()) model->exitDetachedMode();
}

}  // namespace tarvix
