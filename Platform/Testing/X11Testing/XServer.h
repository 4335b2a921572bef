// For tests only: the X server's own view of a display, asked directly over xcb: where windows are,
// whether they are mapped, how they stack, who has the focus, which desktop is current, whether a
// compositing manager runs and what the screen shows, pixel by pixel. It also asks the window manager
// to switch desktops, as a pager does.
//
// Main thread only.
#pragma once

#include <xcb/xcb.h>

#include <QImage>
#include <QRect>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::testing {

class XServer {
 public:
  explicit XServer(const std::string& display);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool connected() const { return root_ != 0; }
  xcb_atom_t atom(const char* name) const;
  std::vector<xcb_window_t> windowList(const char* property) const;
  bool hasProperty(const char* property) const;

  /// The managed windows, bottom first.
  std::vector<xcb_window_t> stacking() const { return windowList("_NET_CLIENT_LIST_STACKING"); }
  /// The window manager has started and manages windows: it keeps the stacking list.
  bool hasWindowManager() const;
  /// Someone owns the screen's compositing manager selection.
  bool hasCompositingManager() const;

  /// The window's rectangle on the root window.
  std::optional<QRect> placement(xcb_window_t window) const;
  /// Whether the server maps the window (it may still be covered).
  bool isMapped(xcb_window_t window) const;
  /// Gives `window` the keyboard focus, as the user's click on it would.
  void setFocus(xcb_window_t window) const;
  xcb_window_t focus() const;

  /// The root window's _NET_CURRENT_DESKTOP; none while no window manager keeps one.
  std::optional<std::uint32_t> currentDesktop() const;
  /// Asks the window manager to show desktop `index`, as a pager does (a _NET_CURRENT_DESKTOP message
  /// to the root window).
  void switchToDesktop(std::uint32_t index) const;

  /// What the screen shows in `rect` (root coordinates), as a person sees it.
  QImage grab(const QRect& rect) const;

 private:
  std::optional<std::uint32_t> cardinal(const char* property) const;

  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
};

}  // namespace tarvix::testing
