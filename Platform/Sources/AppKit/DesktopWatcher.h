// The desktops of an X display stand in for the spaces of a Mac: the current desktop is the active
// space. A window manager that keeps desktops writes the current one's index into the root window's
// _NET_CURRENT_DESKTOP property; `DesktopWatcher` reads it and follows its changes, so that the
// workspace can post its active-space change (NSWorkspace.h). Without such a window manager the
// property is absent and there is no current desktop.
//
// Threading: the watcher reads the display on a thread of its own and calls `changed` there, once per
// change of the current desktop (its appearance and disappearance included); `currentDesktop()` may
// be called from any thread. Destroying the watcher stops the thread before it returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct xcb_connection_t;

namespace tarvix {

class DesktopWatcher {
 public:
  /// Follows the display named `display` (":1"); none when it cannot be reached.
  static std::unique_ptr<DesktopWatcher> start(const std::string& display, std::function<void()> changed);
  ~DesktopWatcher();
  DesktopWatcher(const DesktopWatcher&) = delete;
  DesktopWatcher& operator=(const DesktopWatcher&) = delete;

  /// The index of the current desktop; none while no window manager keeps one.
  std::optional<std::uint32_t> currentDesktop() const;

 private:
  DesktopWatcher(xcb_connection_t* connection, std::uint32_t root, std::uint32_t property, int stop,
                 std::function<void()> changed);
  std::optional<std::uint32_t> readCurrentDesktop() const;
  void run();

  xcb_connection_t* connection_;
  std::uint32_t root_;
  std::uint32_t property_;
  int stop_;
  std::function<void()> changed_;
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> current_;
  std::thread thread_;
};

}  // namespace tarvix
