// For tests only: a real X display for a test program, as a person's desktop has one: Xvfb on a free
// display number and the openbox window manager on it, and, on demand, the xcompmgr compositing
// manager (all installed by scripts/setup), started and stopped by their process ids. `server()` asks
// the X server directly what it shows (XServer.h). `XvfbEnvironment` gives a test program one display
// for all its tests; XDisplay.h adds the Qt application and the screen grabs that window tests use.
//
// Main thread only.
#pragma once

#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "X11Testing/XServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarvix::testing {

class XvfbDisplay {
 public:
  static constexpr const char* compositingManagerProgram = "/usr/bin/xcompmgr";

  /// Starts Xvfb with one screen of the size given and openbox on it, and waits until openbox manages
  /// windows. Sets DISPLAY for the test program and for what it starts. Throws std::runtime_error
  /// saying what is missing or did not start.
  XvfbDisplay(int width, int height);
  /// Stops the compositing manager, openbox, then Xvfb.
  ~XvfbDisplay();
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  /// ":<number>".
  const std::string& display() const { return display_; }
  XServer& server() { return *server_; }

  /// Starts xcompmgr, plain (no shadows, no fades) so that a pixel is exactly what the windows give;
  /// false, starting nothing, while it runs already. It owns the compositing selection a moment later:
  /// the caller waits for server().hasCompositingManager().
  bool startCompositingManager();
  /// Stops xcompmgr by its process id, if it runs; the caller waits until the selection is free.
  void stopCompositingManager();

 private:
  std::shared_ptr<Process> xvfb_;
  // Xvfb's standard output, held open for the server's life.
  ChannelReceiver<std::string> xvfbOutput_;
  std::shared_ptr<Process> windowManager_;
  std::shared_ptr<Process> compositor_;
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
