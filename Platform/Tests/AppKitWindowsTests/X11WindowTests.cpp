// Panel windows on a real X display (XDisplay.h). A frameless, non-activating window given a frame
// lands at that frame, stays above a normal window at its level (also after the normal window is
// raised again), keeps the windows of the layer in level order, and never takes the keyboard focus
// from the normal window.
#include "AppKitWindows/PanelWindow.h"
#include "CommonTesting/Eventually.h"
#include "X11Testing/XDisplay.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <string>

namespace tarvix {
namespace {

using namespace std::chrono_literals;

using testing::settleUntil;
using testing::XDisplay;
constexpr int screenWidth = XDisplay::screenWidth;
constexpr int screenHeight = XDisplay::screenHeight;

std::string describeStack() {
  std::string text;
  for (auto window : XDisplay::server().stacking()) text += std::to_string(window) + " ";
  return text;
}

std::ptrdiff_t stackIndex(xcb_window_t window) {
  auto stack = XDisplay::server().stacking();
  auto found = std::find(stack.begin(), stack.end(), window);
  return found == stack.end() ? -1 : found - stack.begin();
}

class X11WindowTest : public ::testing::Test {
 protected:
  X11WindowTest() {
    normal.setWindowTitle("Editor");
    normal.setGeometry(50, 50, 700, 500);
    normal.show();
    normalId = xcb_window_t(normal.winId());
    EXPECT_TRUE(settleUntil([&] { return stackIndex(normalId) >= 0; }))
        << "managed: " << normalId << " in " << describeStack() << " handle "
        << normal.windowHandle()->winId();
    XDisplay::server().setFocus(normalId);
    EXPECT_TRUE(settleUntil([&] { return XDisplay::server().focus() == normalId; }))
        << "the normal window has the keyboard focus";
  }

  std::unique_ptr<PanelWindow> overlay(int level, CGRect frame) {
    auto window = std::make_unique<PanelWindow>();
    auto* content = new QWidget();
    content->setAutoFillBackground(true);
    window->setContentView(content);
    window->setLevel(level);
    window->setFrame(frame);
    window->orderFront();
    auto id = xcb_window_t(window->widget()->winId());
    EXPECT_TRUE(settleUntil([&] { return stackIndex(id) >= 0; })) << "managed";
    return window;
  }

  QWidget normal;
  xcb_window_t normalId = 0;
};

TEST_F(X11WindowTest, AFramelessWindowLandsAtItsFrameAboveTheNormalWindowWithoutTakingTheFocus) {
  ASSERT_EQ(QGuiApplication::primaryScreen()->geometry(), QRect(0, 0, screenWidth, screenHeight));
  auto window = overlay(WindowLevel::floating, CGRect{{100, 200}, {300, 120}});
  auto id = xcb_window_t(window->widget()->winId());
  // Screen coordinates count from the bottom: y 200 with height 120 puts the top at 800 − 320.
  QRect expected(100, screenHeight - 320, 300, 120);
  EXPECT_TRUE(settleUntil([&] { return XDisplay::server().placement(id) == expected; }))
      << "placed at " << XDisplay::server().placement(id).value_or(QRect()).x() << ","
      << XDisplay::server().placement(id).value_or(QRect()).y();
  EXPECT_GT(stackIndex(id), stackIndex(normalId));
  EXPECT_EQ(XDisplay::server().focus(), normalId);
  EXPECT_FALSE(window->isKeyWindow());

  // The user goes back to the editor: it comes to the front of its level, the overlay stays above.
  normal.raise();
  XDisplay::server().setFocus(normalId);
  // Give the window manager a moment to act on it.
  testing::eventually(
      [] {
        QApplication::processEvents();
        return false;
      },
      300ms, 10ms);
  EXPECT_GT(stackIndex(id), stackIndex(normalId));
  EXPECT_EQ(XDisplay::server().focus(), normalId);

  window->setFrame(CGRect{{400, 100}, {200, 80}});
  EXPECT_TRUE(settleUntil(
      [&] { return XDisplay::server().placement(id) == QRect(400, screenHeight - 180, 200, 80); }));
  EXPECT_EQ(XDisplay::server().focus(), normalId) << "moving takes no focus either";
}

TEST_F(X11WindowTest, TheLayerKeepsItsWindowsInLevelOrder) {
  auto toast = overlay(5, CGRect{{100, 100}, {200, 200}});
  auto panel = overlay(WindowLevel::floating, CGRect{{150, 150}, {200, 200}});
  auto toastId = xcb_window_t(toast->widget()->winId());
  auto panelId = xcb_window_t(panel->widget()->winId());
  EXPECT_TRUE(settleUntil([&] { return stackIndex(toastId) > stackIndex(panelId); }))
      << "ordering the lower level front leaves the higher one above it";
  toast->setLevel(WindowLevel::normal);
  EXPECT_TRUE(settleUntil([&] {
    toastId = xcb_window_t(toast->widget()->windowHandle()->winId());  // a new native window for new flags
    return stackIndex(toastId) >= 0 && stackIndex(toastId) < stackIndex(panelId);
  })) << "down to the normal level, below the floating one: toast "
      << toastId << ", panel " << panelId << ", stack " << describeStack();
  EXPECT_EQ(XDisplay::server().focus(), normalId);
}

}  // namespace
}  // namespace tarvix
