// `PanelWindow`: a `Window` over a frameless Qt top-level window, transparent where its content
// draws nothing, placed at absolute screen coordinates.
//
// - Non-activating: showing it never takes the keyboard focus (Qt::WindowDoesNotAcceptFocus and
//   WA_ShowWithoutActivating) unless it was made with `canBecomeKey` and asked to become key.
// - Levels: a window above the normal level asks the window manager to keep it above normal windows
//   (Qt::WindowStaysOnTopHint, _NET_WM_STATE_ABOVE on X11); among the panel windows of the process the
//   layer restacks by level itself, since the window manager knows only "above" and "normal".
// - Ignoring the mouse is Qt::WindowTransparentForInput.
// - Spaces are the window manager's desktops: a window whose collection behaviour joins all spaces
//   is on every desktop (X11Desktops.h), so a desktop switch never hides it; the rest of the
//   collection behaviour is kept and reported, and changes nothing.
// - Frames are converted between screen coordinates and Qt's (y downwards from the primary screen's
//   top); an animated frame change moves and sizes the window over 0.2 s.
// - A window at alpha 0 shows nothing and takes no input: its Qt window is hidden while it stays
//   ordered in (`isVisible`), with its frame, level and place in the order, and it comes back so when
//   its alpha rises. Between 0 and 1 the alpha is the window's opacity, which a compositing manager
//   honours.
// - Where no compositing manager runs (ScreenCompositing.h), the X server would show the transparent
//   background as black: the window is then shaped to what its content paints (`paintedRegion`),
//   taken anew before each repaint, so that beside the content every pixel is what lies beneath.
//   With a compositing manager, started or stopped at any time, the shape goes and the background is
//   truly transparent again.
//
// Main thread only. The window owns its Qt widget and the content view given to it.
#pragma once

#include "AppKitWindows/Window.h"

#include <memory>
#include <vector>

class QImage;
class QRegion;
class QWidget;

namespace tarvix {

class PanelWindow final : public Window {
 public:
  using Options = WindowOptions;

  PanelWindow() : PanelWindow(Options()) {}
  explicit PanelWindow(Options options);
  ~PanelWindow() override;
  PanelWindow(const PanelWindow&) = delete;
  PanelWindow& operator=(const PanelWindow&) = delete;

  /// The top-level Qt widget, for tests and for the views that need their window.
  QWidget* widget() const;
  /// Takes ownership of `view` and lets it fill the window; replaces the previous content view.
  void setContentView(QWidget* view);
  QWidget* contentView() const;

  CGRect frame() const override;
  void setFrame(const CGRect& frame, bool display = true, bool animate = false) override;
  double alphaValue() const override;
  void setAlphaValue(double alpha) override;
  int level() const override;
  void setLevel(int level) override;
  bool ignoresMouseEvents() const override;
  void setIgnoresMouseEvents(bool ignores) override;
  bool hasShadow() const override;
  void setHasShadow(bool hasShadow) override;
  CollectionBehavior collectionBehavior() const override;
  void setCollectionBehavior(CollectionBehavior behavior) override;
  bool canBecomeKey() const override;
  bool canBecomeMain() const override;
  bool isKeyWindow() const override;
  bool isMainWindow() const override;
  bool isVisible() const override;
  void orderFront() override;
  void makeKeyAndOrderFront() override;
  void orderOut() override;
  bool isFullScreen() const override;
  void toggleFullScreen() override;
  void setDelegate(WindowDelegate* delegate) override;

  /// The process's panel windows that are on the screen now (ordered in, alpha above 0), bottom first
  /// as the layer stacks them: by level, then by when they were ordered front.
  static std::vector<PanelWindow*> onScreenBottomToTop();

 private:
  struct State;
  void showInPlace();

  std::unique_ptr<State> state_;
};

/// What the child widgets of `widget` render, each at its place, onto transparency. The widget itself
/// is meant to paint nothing, as a panel window's top level.
QImage renderedChildren(QWidget& widget);

/// The part of `widget` where its children render pixels at least half opaque, in its coordinates.
QRegion paintedRegion(QWidget& widget);

}  // namespace tarvix
