// A real X display for window tests: Xvfb with the openbox window manager, started by the test
// program and stopped by their process ids, and, on demand, the xcompmgr compositing manager. The X
// server is asked directly (xcb) where windows are, how they stack, who has the focus and what the
// screen shows, pixel by pixel.
//
// A program that links XDisplay.cpp gets the display as a global test environment, which makes the
// QApplication on it. Main thread only.
#pragma once

#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "TestSupport/TemporaryHome.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QImage>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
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

  /// What the screen shows in `rect` (root coordinates), as a person sees it.
  QImage grab(const QRect& rect) const;

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
};

class XDisplay final : public ::testing::Environment {
 public:
  static constexpr int screenWidth = 1280;
  static constexpr int screenHeight = 800;

  /// Registers the display as a global test environment.
  static void install();

  void SetUp() override;
  void TearDown() override;

  static XServer& server() { return *instance->server_; }
  /// The whole screen, as a person sees it.
  static QImage grabScreen() { return server().grab(QRect(0, 0, screenWidth, screenHeight)); }
  /// Starts xcompmgr and waits until it owns the compositing selection.
  static void startCompositingManager();
  /// Stops it by its process id and waits until the selection is free.
  static void stopCompositingManager();

 private:
  static inline XDisplay* instance = nullptr;
  TemporaryHome home_;
  std::shared_ptr<Process> xvfb_;
  std::shared_ptr<Process> windowManager_;
  std::shared_ptr<Process> compositor_;
  ChannelReceiver<std::string> output_;
  std::string display_;
  std::unique_ptr<XServer> server_;
  std::unique_ptr<QApplication> app_;
};

/// An editor of coloured lines of code, different in every row, with its caret drawn at `caret`:
/// anything that covers or blackens it shows in a grab.
class EditorPicture final : public QWidget {
 public:
  static constexpr QPoint caret{180, 183};

 protected:
  void paintEvent(QPaintEvent*) override;
};

/// Runs Qt's events until `done` holds, at most 10 s of real time (the server, the window manager
/// and the compositor answer in their own time).
bool settleUntil(const std::function<bool()>& done);
/// Runs Qt's events for `duration` of real time, for what has no state to wait for.
void settleFor(std::chrono::milliseconds duration);

/// What the child widgets of a top-level `window` paint, rendered offscreen onto transparency at
/// their places: what the window shows and how opaque.
QImage renderedContent(QWidget& window);

/// Compares what the screen shows over `placement` (root coordinates) with what should show there:
/// where `content` (see renderedContent) is transparent, `beneath`; where it is opaque, `content`.
/// Partly transparent pixels are blended over `beneath` when `blended`, else skipped. Returns the
/// failures described, empty when the screen is right.
std::string compareScreen(const QImage& screen, const QImage& beneath, const QImage& content, bool blended);

/// Waits until the screen over the top-level `window` shows its content (renderedContent) over
/// `beneath`, a grab of the whole screen from before, as compareScreen has it; returns the last differences, empty once it does. When
/// TARVIX_TEST_PICTURES names a folder, each failure leaves its pictures there (N-shown.png, N-beneath.png,
/// N-content.png).
std::string awaitShownOver(QWidget& window, const QImage& beneath, bool blended);
/// Waits until the screen in `rect` is as in `beneath` (of the whole screen) again; returns what
/// differs, empty once it is.
std::string awaitScreenIs(const QRect& rect, const QImage& beneath);

}  // namespace tarvix::testing
