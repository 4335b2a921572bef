// For tests only: a real X display for window tests (XvfbDisplay.h, 1280x800, with xcompmgr on
// demand) with the QApplication on it, and what a person sees there: grabs of the screen compared
// pixel by pixel with what the windows paint.
//
// A program that uses anything of XDisplay.cpp gets the display as a global test environment, so a
// program never uses it together with XvfbEnvironment. Main thread only.
#pragma once

#include "CommonTesting/TemporaryHome.h"
#include "X11Testing/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QRect>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tarvix::testing {

class XDisplay final : public ::testing::Environment {
 public:
  static constexpr int screenWidth = 1280;
  static constexpr int screenHeight = 800;

  /// Registers the display as a global test environment.
  static void install();

  void SetUp() override;
  void TearDown() override;

  static XServer& server() { return instance->display_->server(); }
  /// The whole screen, as a person sees it.
  static QImage grabScreen() { return server().grab(QRect(0, 0, screenWidth, screenHeight)); }
  /// Starts xcompmgr and waits until it owns the compositing selection.
  static void startCompositingManager();
  /// Stops it by its process id and waits until the selection is free.
  static void stopCompositingManager();

 private:
  static inline XDisplay* instance = nullptr;
  TemporaryHome home_;
  std::unique_ptr<XvfbDisplay> display_;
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
/// `beneath`, a grab of the whole screen from before, as compareScreen has it; returns the last differences,
/// empty once it does. When TARVIX_TEST_PICTURES names a folder, each failure leaves its pictures there
/// (N-shown.png, N-beneath.png, N-content.png).
std::string awaitShownOver(QWidget& window, const QImage& beneath, bool blended);
/// Waits until the screen in `rect` is as in `beneath` (of the whole screen) again; returns what
/// differs, empty once it is.
std::string awaitScreenIs(const QRect& rect, const QImage& beneath);

}  // namespace tarvix::testing
