// For tests only: a real X display for a test program, as a person's desktop has one: Xvfb on a free
// display number and the openbox window manager on it (both installed by scripts/setup), started and
// stopped by their process ids. `XServer` asks the X server directly (xcb) where windows are, how they
// stack, who has the focus, and which desktop is current; it also asks the window manager to switch
// desktops, as a pager does. `XvfbEnvironment` gives a test program one display for all its tests.
//
// Main thread only.
#pragma once

#include "Foundation/Process.h"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::testing {

/// A rectangle on the root window.
struct XRectangle {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const XRectangle&) const = default;
};

class XServer {
 public:
  explicit XServer(const std::string& display);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool connected() const { return root_ != 0; }
  xcb_atom_t atom(const char* name) const;
  std::vector<xcb_window_t> windowList(const char* property) const;
  /// The managed windows, bottom first.
  std::vector<xcb_window_t> stacking() const { return windowList("_NET_CLIENT_LIST_STACKING"); }
  /// The window manager has started and manages windows: it keeps the stacking list.
  bool hasWindowManager() const;
  bool hasProperty(const char* property) const;
  /// The window's rectangle on the root window.
  std::optional<XRectangle> placement(xcb_window_t window) const;
  /// Gives `window` the keyboard focus, as the user's click on it would.
  void setFocus(xcb_window_t window) const;
  xcb_window_t focus() const;
  /// The root window's _NET_CURRENT_DESKTOP; none while no window manager keeps one.
  std::optional<std::uint32_t> currentDesktop() const;
  /// Asks the window manager to show desktop `index`, as a pager does (a _NET_CURRENT_DESKTOP message
  /// to the root window).
  void switchToDesktop(std::uint32_t index) const;

 private:
  std::optional<std::uint32_t> cardinal(const char* property) const;

  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
};

class XvfbDisplay {
 public:
  /// Starts Xvfb with one screen of the size given and openbox on it, and waits until openbox manages
  /// windows. Sets DISPLAY for the test program and for what it starts. Throws std::runtime_error
  /// saying what is missing or did not start.
  XvfbDisplay(int width, int height);
  /// Stops openbox, then Xvfb.
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  /// ":<number>".
  const std::string& display() const { return display_; }
  XServer& server() { return *server_; }

 private:
  std::shared_ptr<Process> xvfb_;
  std::shared_ptr<Process> windowManager_;
  std::string display_;
  std::unique_ptr<XServer> server_;
};

/// The display for a whole test program, started before its first test:
///   ::testing::Environment* const display = testing::XvfbEnvironment::install(1024, 768);
class XvfbEnvironment final : public ::testing::Environment {
 public:
  static ::testing::Environment* install(int width, int height);
  /// The running display's server.
  static XServer& server();

  void SetUp() override;
  void TearDown() override;

 private:
  XvfbEnvironment(int width, int height) : width_(width), height_(height) {}

  int width_;
  int height_;
  std::unique_ptr<XvfbDisplay> display_;
  static inline XvfbEnvironment* instance_ = nullptr;
};

}  // namespace tarvix::testing
