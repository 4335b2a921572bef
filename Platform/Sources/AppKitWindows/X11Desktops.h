// Which desktops of an X window manager a top-level window is on. A window that joins all spaces is
// on every desktop: the window manager's "_NET_WM_DESKTOP" of 0xFFFFFFFF, so that a desktop switch
// does not hide it. Other windows are left where the window manager puts them (the desktop shown
// when they are mapped). Does nothing off X11 (offscreen, Wayland).
//
// Main thread only; needs a QGuiApplication.
#pragma once

class QWidget;

namespace tarvix {

/// Puts the top-level `window` on every desktop when `allDesktops`, else on the one shown. Before the
/// window is mapped the wish is its property, which the window manager reads as it maps it; while it
/// is mapped it is a request to the window manager.
void placeOnDesktops(QWidget& window, bool allDesktops);

}  // namespace tarvix
