// `ChatPanelWindow`: the chat panel's floating window over a window of the AppKit layer. It is made
// once and kept: showing and hiding the panel only changes its alpha, and its close and minimise
// buttons only call the closures the widget controller gives it. A window whose alpha is 0 never
// takes the mouse. The top 40 points, where the transparent title bar and the title strip lie, drag
// the window. Main executor only.
#pragma once

#include "AppKitWindows/Window.h"
#include "ChatPanel/ChatWindowViewModel.h"
#include "Observation/Observation.h"

#include <cstdint>
#include <functional>
#include <memory>

namespace tarvix {

class ChatPanelWindow final : public Window, public std::enable_shared_from_this<ChatPanelWindow> {
 public:
  static constexpr double width = 450;
  static constexpr double height = 650;
  /// Titled, closable, miniaturizable, resizable, full-size content view.
  static constexpr std::uint32_t styleMask = 0x800F;
  static constexpr int initialLevel = 4;
  static constexpr CollectionBehavior initialCollectionBehavior =
      CollectionBehavior::transient | CollectionBehavior::fullScreenPrimary |
      CollectionBehavior::fullScreenAuxiliary | CollectionBehavior::fullScreenAllowsTiling;
  /// The band at the top that drags the window.
  static constexpr double dragBandHeight = 40;

  /// Sets `base` up as the chat panel (frame, level, collection behaviour, shadow, visible) and
  /// follows the view model's `isPanelDisplayed`. `startDrag` moves the window with the pointer.
  static std::shared_ptr<ChatPanelWindow> make(std::function<void()> minimizeWindow,
                                               std::function<void()> closeWindow,
                                               const std::shared_ptr<ChatWindowViewModel>& viewModel,
                                               std::shared_ptr<Window> base,
                                               std::function<void()> startDrag = {});
  ChatPanelWindow(const ChatPanelWindow&) = delete;
  ChatPanelWindow& operator=(const ChatPanelWindow&) = delete;

  std::function<void()> minimizeWindow;
  std::function<void()> closeWindow;
  std::weak_ptr<ChatWindowViewModel> chatViewModel;
  /// Set by the controller while the panel must stay invisible whatever the user chose.
  bool isWindowHidden = false;
  bool isPanelDisplayed = false;

  const std::shared_ptr<Window>& base() const { return base_; }
  bool isOpaque() const { return false; }
  bool releasedWhenClosed() const { return false; }

  /// A press at `location` in window coordinates (origin at the bottom left): drags the window when
  /// it lies inside the top band; returns whether it did.
  bool mouseDown(CGPoint location);
  /// Calls `minimizeWindow`; the window stays.
  void miniaturize();
  /// Calls `closeWindow`; the window stays.
  void close();
  /// Shows the panel (alpha 1, takes the mouse) when `visible` and not hidden, else alpha 0.
  static void toggleVisibility(const std::weak_ptr<ChatPanelWindow>& window, bool visible);

  // Window, forwarded to the base; the alpha also sets whether the mouse is ignored.
  CGRect frame() const override { return base_->frame(); }
  void setFrame(const CGRect& frame, bool display = true, bool animate = false) override {
    base_->setFrame(frame, display, animate);
  }
  double alphaValue() const override { return base_->alphaValue(); }
  void setAlphaValue(double alpha) override;
  int level() const override { return base_->level(); }
  void setLevel(int level) override { base_->setLevel(level); }
  bool ignoresMouseEvents() const override { return base_->ignoresMouseEvents(); }
  void setIgnoresMouseEvents(bool ignores) override { base_->setIgnoresMouseEvents(ignores); }
  bool hasShadow() const override { return base_->hasShadow(); }
  void setHasShadow(bool hasShadow) override { base_->setHasShadow(hasShadow); }
  CollectionBehavior collectionBehavior() const override { return base_->collectionBehavior(); }
  void setCollectionBehavior(CollectionBehavior behavior) override { base_->setCollectionBehavior(behavior); }
  bool canBecomeKey() const override { return true; }
  bool canBecomeMain() const override { return true; }
  bool isKeyWindow() const override { return base_->isKeyWindow(); }
  bool isMainWindow() const override { return base_->isMainWindow(); }
  bool isVisible() const override { return base_->isVisible(); }
  void orderFront() override { base_->orderFront(); }
  void makeKeyAndOrderFront() override { base_->makeKeyAndOrderFront(); }
  void orderOut() override { base_->orderOut(); }
  bool isFullScreen() const override { return base_->isFullScreen(); }
  void toggleFullScreen() override { base_->toggleFullScreen(); }
  void setDelegate(WindowDelegate* delegate) override;

 private:
  ChatPanelWindow(std::function<void()> minimizeWindow, std::function<void()> closeWindow,
                  std::shared_ptr<Window> base, std::function<void()> startDrag);

  // Hands the base's events on as this window's.
  class Relay;
  std::shared_ptr<Window> base_;
  std::function<void()> startDrag_;
  std::unique_ptr<Relay> relay_;
  Subscription displayed_;
};

}  // namespace tarvix
