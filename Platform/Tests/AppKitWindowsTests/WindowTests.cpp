// The window layer without a display: the recording fake, the Qt panel window's flags, frames and
// delegate events on the offscreen platform, the screens in screen coordinates and the appearance.
#include "AppKitWindows/Appearance.h"
#include "AppKitWindows/PanelWindow.h"
#include "AppKitWindows/Screen.h"
#include "AppKitWindowsTesting/FakeWindow.h"
#include "CommonTesting/TemporaryHome.h"
#include "Foundation/UserDefaults.h"
#include "QtTesting/QtTestApplication.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QWidget>

#include <limits>

namespace tarvix {
namespace {

CGRect rect(double x, double y, double width, double height) {
  return {{x, y}, {width, height}};
}

// Writes each callback as a short word into one list, so that a test can compare which events
// came, how often and in what order.
struct RecordingDelegate final : WindowDelegate {
  std::vector<std::string> events;
  void windowDidMove(Window&) override { events.push_back("move"); }
  void windowDidResize(Window&) override { events.push_back("resize"); }
  void windowWillEnterFullScreen(Window&) override { events.push_back("willEnter"); }
  void windowDidEnterFullScreen(Window&) override { events.push_back("didEnter"); }
  void windowWillExitFullScreen(Window&) override { events.push_back("willExit"); }
  void windowDidExitFullScreen(Window&) override { events.push_back("didExit"); }
};

TEST(FakeWindow, RecordsEveryCallAndKeepsTheState) {
  FakeWindow window;
  RecordingDelegate delegate;
  window.setDelegate(&delegate);
  window.setLevel(WindowLevel::floating);
  window.setIgnoresMouseEvents(true);
  // The log holds the combined flags as a number: 1 | 256 gives the 257 expected below.
  window.setCollectionBehavior(CollectionBehavior::canJoinAllSpaces |
                               CollectionBehavior::fullScreenAuxiliary);
  window.setFrame(rect(10, 20, 30, 40));
  // The same frame again is logged as a second call but reaches the delegate as nothing, which is
  // why one move and one resize are expected for two calls.
  window.setFrame(rect(10, 20, 30, 40));
  // The log keeps the 2 that was asked for, while the stored alpha is limited to 1.
  window.setAlphaValue(2);
  window.orderFront();
  window.makeKeyAndOrderFront();
  window.toggleFullScreen();
  window.toggleFullScreen();
  EXPECT_EQ(window.calls(),
            (std::vector<std::string>{"setLevel(3)", "setIgnoresMouseEvents(true)",
                                      "setCollectionBehavior(257)", "setFrame(10,20,30,40,display)",
                                      "setFrame(10,20,30,40,display)", "setAlphaValue(2)", "orderFront",
                                      "makeKeyAndOrderFront", "toggleFullScreen", "toggleFullScreen"}));
  EXPECT_EQ(delegate.events,
            (std::vector<std::string>{"move", "resize", "willEnter", "didEnter", "willExit", "didExit"}))
      << "an unchanged frame tells nothing";
  EXPECT_EQ(window.alphaValue(), 1) << "clamped";
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isKeyWindow()) << "an overlay window cannot become key";
  EXPECT_TRUE(contains(window.collectionBehavior(), CollectionBehavior::fullScreenAuxiliary));
}

TEST(FakeWindow, RefusesFramesThatCannotBePlaced) {
  FakeWindow window;
  window.setFrame(rect(1, 2, 3, 4));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // One frame for each kind of refusal: a NaN x, an infinite y, a negative width and a height of
  // minus infinity. After each, the earlier frame must still be in place.
  for (auto frame : {rect(nan, 0, 1, 1), rect(0, inf, 1, 1), rect(0, 0, -1, 1), rect(0, 0, 1, -inf)}) {
    window.setFrame(frame);
    EXPECT_EQ(window.frame(), rect(1, 2, 3, 4));
  }
  // NaN cannot be clamped by comparison, so the alpha stays at the 1 it had.
  window.setAlphaValue(nan);
  EXPECT_EQ(window.alphaValue(), 1);
}

// The height needed to turn a y counted from the bottom of the screen into Qt's y, which counts
// from the top.
double primaryHeight() {
  return QGuiApplication::primaryScreen()->geometry().height();
}

TEST(PanelWindow, IsAFramelessNonActivatingWindowAtScreenCoordinates) {
  PanelWindow window;
  auto* widget = window.widget();
  EXPECT_TRUE(widget->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_TRUE(widget->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  EXPECT_TRUE(widget->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_TRUE(widget->testAttribute(Qt::WA_TranslucentBackground));
  // Staying on top comes with the floating level set below, not with the window itself.
  EXPECT_FALSE(widget->windowFlags() & Qt::WindowStaysOnTopHint);

  window.setLevel(WindowLevel::floating);
  window.setIgnoresMouseEvents(true);
  window.setHasShadow(false);
  EXPECT_TRUE(widget->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(widget->windowFlags() & Qt::WindowTransparentForInput);
  EXPECT_TRUE(widget->windowFlags() & Qt::NoDropShadowWindowHint);

  window.setFrame(rect(100, 50, 300, 120));
  window.orderFront();
  QApplication::processEvents();
  EXPECT_TRUE(window.isVisible());
  // The top edge in Qt is the screen height less y and the window's height: 50 + 120 = 170. On a
  // screen 800 high that is 630.
  EXPECT_EQ(widget->geometry(), QRect(100, int(primaryHeight()) - 170, 300, 120))
      << "y measured from the bottom";
  EXPECT_EQ(window.frame(), rect(100, 50, 300, 120));
  EXPECT_FALSE(window.isKeyWindow());
  // The level is carried by a window flag, and Qt hides a widget when its flags are set anew. The
  // window must therefore be on screen again afterwards, with its geometry unchanged.
  window.setLevel(WindowLevel::normal);
  EXPECT_TRUE(window.isVisible()) << "changing the level keeps it on screen";
  EXPECT_EQ(widget->geometry(), QRect(100, int(primaryHeight()) - 170, 300, 120));
  window.orderOut();
  EXPECT_FALSE(window.isVisible());
}

TEST(PanelWindow, TellsItsDelegateOfMovesAndFullScreen) {
  PanelWindow window;
  RecordingDelegate delegate;
  window.setDelegate(&delegate);
  window.setFrame(rect(10, 10, 100, 100));
  window.orderFront();
  QApplication::processEvents();
  // Drops what placing and showing the window reported, so that the next list holds the effect of
  // one change.
  delegate.events.clear();
  // Only x differs, 10 to 40, so a move is expected and no resize.
  window.setFrame(rect(40, 10, 100, 100));
  QApplication::processEvents();
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"move"}));
  delegate.events.clear();
  window.toggleFullScreen();
  EXPECT_TRUE(window.isFullScreen());
  window.toggleFullScreen();
  EXPECT_FALSE(window.isFullScreen());
  // Entering and leaving full screen may also move and resize the window, in numbers that depend
  // on the platform; only the order of the four full-screen events is checked.
  std::erase_if(delegate.events,
                [](const std::string& event) { return event == "move" || event == "resize"; });
  EXPECT_EQ(delegate.events, (std::vector<std::string>{"willEnter", "didEnter", "willExit", "didExit"}));
  window.setFrame(rect(std::numeric_limits<double>::quiet_NaN(), 0, 1, 1));
  // Besides the refusal, this shows that the frame from before full screen has come back.
  EXPECT_EQ(window.frame(), rect(40, 10, 100, 100)) << "a frame that cannot be placed is refused";
}

TEST(PanelWindow, AContentViewFillsTheWindow) {
  PanelWindow window;
  auto* content = new QWidget();
  window.setContentView(content);
  window.setFrame(rect(0, 0, 200, 80));
  window.orderFront();
  QApplication::processEvents();
  EXPECT_EQ(window.contentView(), content);
  // The content was given no size of its own; it takes the window's 200 by 80.
  EXPECT_EQ(content->size(), QSize(200, 80));
  window.setContentView(new QWidget());
  // The first view is compared by address alone and must not be used once it has been replaced.
  EXPECT_NE(window.contentView(), content);
}

TEST(Screens, QtScreensAreInScreenCoordinatesWithTheOriginScreenFirst) {
  QtScreens screens;
  auto all = screens.screens();
  ASSERT_FALSE(all.empty());
  auto geometry = QGuiApplication::primaryScreen()->geometry();
  // The first screen's frame starts at zero in screen coordinates and has the size of Qt's primary
  // screen.
  EXPECT_EQ(all.front().frame, rect(0, 0, geometry.width(), geometry.height()));
  EXPECT_EQ(originScreen(all), all.front());
  EXPECT_TRUE(screens.main());
}

// The choice goes by position in the list: left starts at -1280 and is passed over, and origin and
// other both start at zero, so the earlier one wins. A list without such a screen, or an empty
// one, gives no screen.
TEST(Screens, TheOriginScreenIsTheFirstWhoseFrameStartsAtZero) {
  Screen left{rect(-1280, 0, 1280, 800), {}}, origin{rect(0, 0, 1920, 1080), {}},
      other{rect(0, 0, 800, 600), {}};
  EXPECT_EQ(originScreen({left, origin, other}), origin);
  EXPECT_FALSE(originScreen({left}));
  EXPECT_FALSE(originScreen({}));
}

TEST(Appearance, TheGlobalDomainsInterfaceStyleChoosesTheScheme) {
  // The temporary home is set up before the defaults are reset, so that the test starts without a
  // stored style, which counts as light.
  testing::TemporaryHome home;
  UserDefaults::resetForTesting();
  EXPECT_EQ(systemColorScheme(), ColorScheme::light);
  UserDefaults::globalDomain()->set("AppleInterfaceStyle", PropertyList("Dark"));
  EXPECT_EQ(systemColorScheme(), ColorScheme::dark);
  UserDefaults::globalDomain()->set("AppleInterfaceStyle", PropertyList("Light"));
  EXPECT_EQ(systemColorScheme(), ColorScheme::light);
  // A value that is not a string is treated like no dark style: the number 1 gives light.
  UserDefaults::globalDomain()->set("AppleInterfaceStyle", PropertyList(1));
  EXPECT_EQ(systemColorScheme(), ColorScheme::light);
  // Keeps the styles set here from reaching later tests through the shared defaults.
  UserDefaults::resetForTesting();
}

}  // namespace
}  // namespace tarvix
