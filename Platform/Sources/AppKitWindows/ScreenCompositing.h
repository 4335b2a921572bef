// `ScreenCompositing`: whether a compositing manager draws the screen the windows are on. Only then
// do translucent pixels and window opacity show what lies beneath; without one, the X server shows a
// window's pixels as they are, so a transparent background would paint black.
//
// On X11 it follows the owner of the screen's "_NET_WM_CM_S<n>" selection, which every compositing
// manager holds while it runs: the owner is read at start and XFixes reports each change, so a
// compositor started or stopped later is taken into account. Other platforms (offscreen, Wayland)
// always compose.
//
// Main thread only; needs a QGuiApplication. Observers are called on the main thread, from Qt's
// event dispatch, after the state has changed.
#pragma once

#include <functional>
#include <map>
#include <memory>

namespace tarvix {

class ScreenCompositing {
 public:
  /// The one watcher of the process, made on first use.
  static ScreenCompositing& shared();

  bool isActive() const { return active_; }

  using Observer = std::function<void(bool active)>;
  /// Returns a key for `removeObserver`.
  int addObserver(Observer observer);
  void removeObserver(int key);

  ScreenCompositing(const ScreenCompositing&) = delete;
  ScreenCompositing& operator=(const ScreenCompositing&) = delete;

 private:
  ScreenCompositing();
  ~ScreenCompositing();
  void update(bool active);

  class SelectionWatch;
  friend class SelectionWatch;

  std::unique_ptr<SelectionWatch> watch_;
  bool active_ = true;
  int nextKey_ = 0;
  std::map<int, Observer> observers_;
};

}  // namespace tarvix
