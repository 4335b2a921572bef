/*
 * Wraps a base window so that it acts as the chat panel. The factory sets the base up, subscribes
 * to the model's display flag and orders the window front; later changes of the flag set the alpha
 * and, from it, whether the mouse is ignored. Base events come back through a relay, so a delegate
 * is told of the panel and not of the base.
 */
#include "ChatPanel/ChatPanelWindow.h"

namespace tarvix {

class ChatPanelWindow::Relay final : public WindowDelegate {
 public:
  // Both are held by reference, so the delegate has to stay alive until setDelegate replaces or
  // clears it.
  Relay(ChatPanelWindow& window, WindowDelegate& delegate) : window_(window), delegate_(delegate) {}
  void windowDidMove(Window&) override { delegate_.windowDidMove(window_); }
  void windowDidResize(Window&) override { delegate_.windowDidResize(window_); }
  void windowWillEnterFullScreen(Window&) override { delegate_.windowWillEnterFullScreen(window_); }
  void windowDidEnterFullScreen(Window&) override { delegate_.windowDidEnterFullScreen(window_); }
  void windowWillExitFullScreen(Window&) override { delegate_.windowWillExitFullScreen(window_); }
  void windowDidExitFullScreen(Window&) override { delegate_.windowDidExitFullScreen(window_); }

 private:
  ChatPanelWindow& window_;
  WindowDelegate& delegate_;
};

ChatPanelWindow::ChatPanelWindow(std::function<void()> minimize, std::function<void()> close,
                                 std::shared_ptr<Window> base, std::function<void()> startDrag)
    : minimizeWindow(std::move(minimize)),
      closeWindow(std::move(close)),
      base_(std::move(base)),
      startDrag_(std::move(startDrag)) {}

std::shared_ptr<ChatPanelWindow> ChatPanelWindow::make(std::function<void()> minimizeWindow,
                                                       std::function<void()> closeWindow,
                                                       const std::shared_ptr<ChatWindowViewModel>& viewModel,
                                                       std::shared_ptr<Window> base,
                                                       std::function<void()> startDrag) {
  // The constructor is private and std::make_shared cannot reach it, hence the plain new.
  std::shared_ptr<ChatPanelWindow> window(new ChatPanelWindow(
      std::move(minimizeWindow), std::move(closeWindow), std::move(base), std::move(startDrag)));
  window->chatViewModel = viewModel;
  window->setFrame(CGRect{{0, 0}, {width, height}}, false);
  window->setLevel(initialLevel);
  window->setCollectionBehavior(initialCollectionBehavior);
  window->setHasShadow(true);
  // The content view's observation of the model: every change of isPanelDisplayed shows or hides.
  if (viewModel) {
    // The window owns this subscription through displayed_, so a strong capture would be a cycle
    // that keeps the window alive.
    std::weak_ptr<ChatPanelWindow> weak = window;
    bool first = true;
    window->displayed_ =
        viewModel->isPanelDisplayed().subscribe(MainExecutor::shared(), [weak, first](bool visible) mutable {
          // The current value comes first: it changes nothing unless the panel was shown before the
          // window was made.
          const bool initial = std::exchange(first, false);
          auto strong = weak.lock();
          if (initial && (!strong || visible == strong->isPanelDisplayed)) return;
          toggleVisibility(weak, visible);
        });
  }
  window->orderFront();
  window->isPanelDisplayed = false;
  return window;
}

bool ChatPanelWindow::mouseDown(CGPoint location) {
  const auto size = frame().size;
  // The origin is at the bottom, so the band is measured down from the current height: at 650 a
  // press at y 611 drags and one at exactly 610 does not.
  const bool inBand = location.y > size.height - dragBandHeight && location.y < size.height &&
                      location.x > 0 && location.x < size.width;
  if (!inBand) return false;
  if (startDrag_) startDrag_();
  return true;
}

void ChatPanelWindow::miniaturize() {
  if (minimizeWindow) minimizeWindow();
}

void ChatPanelWindow::close() {
  if (closeWindow) closeWindow();
}

void ChatPanelWindow::toggleVisibility(const std::weak_ptr<ChatPanelWindow>& weak, bool visible) {
  auto window = weak.lock();
  if (!window) return;
  // The choice is recorded even while isWindowHidden holds the panel back: visible true with
  // isWindowHidden true stores true here, yet gives alpha 0 and ignores the mouse.
  window->isPanelDisplayed = visible;
  window->base_->setAlphaValue(visible && !window->isWindowHidden ? 1 : 0);
  window->base_->setIgnoresMouseEvents(window->base_->alphaValue() <= 0);
}

void ChatPanelWindow::setAlphaValue(double alpha) {
  base_->setAlphaValue(alpha);
  base_->setIgnoresMouseEvents(base_->alphaValue() <= 0);
}

void ChatPanelWindow::setDelegate(WindowDelegate* delegate) {
  if (!delegate) {
    base_->setDelegate(nullptr);
    relay_.reset();
    return;
  }
  auto relay = std::make_unique<Relay>(*this, *delegate);
  // The base gets the new relay before the assignment below destroys the old one, so it is never
  // left pointing at a dead relay. The null branch detaches first for the same reason.
  base_->setDelegate(relay.get());
  relay_ = std::move(relay);
}

}  // namespace tarvix
