// `Window`: the small NSWindow-like interface the widget's overlay windows are driven through. Frames
// are in screen coordinates (origin at the bottom-left corner of the origin screen, y upwards, see
// Screen.h); levels order windows above each other, a higher level always above a lower one.
//
// The implementation is `PanelWindow` (PanelWindow.h), a frameless Qt top-level window; tests drive a
// headless one that records every call. Windows are used on the main thread only.
#pragma once

#include "Accessibility/AXValue.h"

#include <cstdint>

namespace tarvix {

/// Window levels, with the platform's numbers for the ones the widget uses.
struct WindowLevel {
  static constexpr int normal = 0;
  static constexpr int floating = 3;
  static constexpr int modalPanel = 8;
  static constexpr int statusBar = 25;
};

/// How a window joins spaces and full-screen spaces.
enum class CollectionBehavior : std::uint32_t {
  none = 0,
  canJoinAllSpaces = 1u << 0,
  moveToActiveSpace = 1u << 1,
  managed = 1u << 2,
  transient = 1u << 3,
  stationary = 1u << 4,
  ignoresCycle = 1u << 6,
  fullScreenPrimary = 1u << 7,
  fullScreenAuxiliary = 1u << 8,
  fullScreenAllowsTiling = 1u << 11,
};

constexpr CollectionBehavior operator|(CollectionBehavior a, CollectionBehavior b) {
  return static_cast<CollectionBehavior>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}
constexpr bool contains(CollectionBehavior set, CollectionBehavior member) {
  return (static_cast<std::uint32_t>(set) & static_cast<std::uint32_t>(member)) ==
         static_cast<std::uint32_t>(member);
}

class Window;

/// What a window may become; overlay windows become neither.
struct WindowOptions {
  bool canBecomeKey = false;
  bool canBecomeMain = false;
};

/// Told of what happened to a window, on the main thread. Every method does nothing by default.
class WindowDelegate {
 public:
  virtual ~WindowDelegate() = default;
  virtual void windowDidMove(Window&) {}
  virtual void windowDidResize(Window&) {}
  virtual void windowWillEnterFullScreen(Window&) {}
  virtual void windowDidEnterFullScreen(Window&) {}
  virtual void windowWillExitFullScreen(Window&) {}
  virtual void windowDidExitFullScreen(Window&) {}
};

class Window {
 public:
  virtual ~Window() = default;

  virtual CGRect frame() const = 0;
  /// A frame with a non-finite or negative component is refused: the window keeps its frame.
  virtual void setFrame(const CGRect& frame, bool display = true, bool animate = false) = 0;

  /// 0 (fully transparent) to 1; values outside are clamped, not-a-number is refused.
  virtual double alphaValue() const = 0;
  virtual void setAlphaValue(double alpha) = 0;

  virtual int level() const = 0;
  virtual void setLevel(int level) = 0;

  virtual bool ignoresMouseEvents() const = 0;
  virtual void setIgnoresMouseEvents(bool ignores) = 0;

  virtual bool hasShadow() const = 0;
  virtual void setHasShadow(bool hasShadow) = 0;

  virtual CollectionBehavior collectionBehavior() const = 0;
  virtual void setCollectionBehavior(CollectionBehavior behavior) = 0;

  /// Whether the window may take the keyboard focus and become the main window. Overlay windows may not.
  virtual bool canBecomeKey() const = 0;
  virtual bool canBecomeMain() const = 0;
  virtual bool isKeyWindow() const = 0;
  virtual bool isMainWindow() const = 0;

  virtual bool isVisible() const = 0;
  /// Shows the window above the others of its level, without taking the keyboard focus.
  virtual void orderFront() = 0;
  /// The same, and makes it the key window when it can become key.
  virtual void makeKeyAndOrderFront() = 0;
  virtual void orderOut() = 0;

  virtual bool isFullScreen() const = 0;
  virtual void toggleFullScreen() = 0;

  /// Not owned; null removes it.
  virtual void setDelegate(WindowDelegate* delegate) = 0;
};

/// Whether a frame has only finite components and no negative size.
bool isUsableFrame(const CGRect& frame);

}  // namespace tarvix
