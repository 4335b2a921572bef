// Panel windows on a real X display: Xvfb with the openbox window manager, started here and stopped
// by their process ids. A frameless, non-activating window given a frame lands at that frame, stays
// above a normal window at its level (also after the normal window is raised again), keeps the
// windows of the layer in level order, and never takes the keyboard focus from the normal window.
// The X server is asked directly (xcb) where windows are, how they stack and who has the focus.
#include "AppKitWindows/PanelWindow.h"
#include "Concurrency/Concurrency.h"
#include "Foundation/Process.h"
#include "TestSupport/Eventually.h"
#include "TestSupport/TemporaryHome.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix {
namespace {

using namespace std::chrono_literals;

constexpr int screenWidth = 1280;
constexpr int screenHeight = 800;

Task<std::string> readLine(ChannelReceiver<std::string>* output) {
  std::string text;
  while (text.find('\n') == std::string::npos) {
    auto chunk = co_await output->next();
    if (!chunk) break;
    text += *chunk;
  }
  co_return text;
}

// The X server's view of things.
class XServer {
 public:
  explicit XServer(const std::string& display) : connection_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(connection_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
  }
  ~XServer() { xcb_disconnect(connection_); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool connected() const { return root_ != 0; }

  xcb_atom_t atom(const char* name) const {
    auto* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, uint16_t(strlen(name)), name), nullptr);
    xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
  }

  std::vector<xcb_window_t> windowList(const char* property) const {
    auto cookie = xcb_get_property(connection_, 0, root_, atom(property), XCB_ATOM_WINDOW, 0, 1024);
    auto* reply = xcb_get_property_reply(connection_, cookie, nullptr);
    std::vector<xcb_window_t> windows;
    if (reply) {
      auto* values = static_cast<xcb_window_t*>(xcb_get_property_value(reply));
      windows.assign(values, values + xcb_get_property_value_length(reply) / 4);
    }
    free(reply);
    return windows;
  }

  /// The managed windows, bottom first.
  std::vector<xcb_window_t> stacking() const { return windowList("_NET_CLIENT_LIST_STACKING"); }
  /// The window manager has started and manages windows: it keeps the stacking list.
  bool hasWindowManager() const {
    return !windowList("_NET_SUPPORTING_WM_CHECK").empty() && hasProperty("_NET_CLIENT_LIST_STACKING");
  }

  bool hasProperty(const char* property) const {
    auto* reply = xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, root_, atom(property), XCB_GET_PROPERTY_TYPE_ANY, 0, 0),
        nullptr);
    bool present = reply && reply->type != XCB_ATOM_NONE;
    free(reply);
    return present;
  }

  /// The window's rectangle on the root window.
  std::optional<QRect> placement(xcb_window_t window) const {
    auto* geometry = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    auto* translated = xcb_translate_coordinates_reply(
        connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr);
    std::optional<QRect> result;
    if (geometry && translated)
      result = QRect(translated->dst_x, translated->dst_y, geometry->width, geometry->height);
    free(geometry);
    free(translated);
    return result;
  }

  /// Gives `window` the keyboard focus, as the user's click on it would.
  void setFocus(xcb_window_t window) const {
    xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    xcb_flush(connection_);
  }

  xcb_window_t focus() const {
    auto* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    xcb_window_t window = reply ? reply->focus : xcb_window_t(XCB_NONE);
    free(reply);
    return window;
  }

 private:
  xcb_connection_t* connection_;
  xcb_window_t root_ = 0;
};

// Xvfb and openbox for the whole program, and the QApplication on their display.
class XDisplay final : public ::testing::Environment {
 public:
  void SetUp() override {
    MainExecutor::shared()->bindToCurrentThread();
    for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/openbox"}) {
      ASSERT_TRUE(std::filesystem::exists(program)) << program << " is missing: run scripts/setup";
    }
    // -displayfd picks a free display and writes its number once the server accepts connections.
    xvfb_ = Process::launch(
        {.executable = "/usr/bin/Xvfb",
         .arguments = {"-displayfd", "1", "-screen", "0",
                       std::to_string(screenWidth) + "x" + std::to_string(screenHeight) + "x24", "-nolisten",
                       "tcp", "-noreset"},
         .standardError = StandardError::discard});
    output_ = xvfb_->takeStandardOutput();
    auto line = runOnMainUntilDone(readLine(&output_), 20s);
    ASSERT_FALSE(line.empty()) << "Xvfb did not start";
    display_ = ":" + line.substr(0, line.find('\n'));
    setenv("DISPLAY", display_.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);

    auto environment = currentProcessEnvironment();
    environment["DISPLAY"] = display_;
    windowManager_ = Process::launch({.executable = "/usr/bin/openbox",
                                      .arguments = {"--sm-disable"},
                                      .environment = environment,
                                      .standardOutput = StandardOutput::discard,
                                      .standardError = StandardError::discard});
    server_ = std::make_unique<XServer>(display_);
    ASSERT_TRUE(server_->connected());
    ASSERT_TRUE(testing::eventually([&] { return server_->hasWindowManager(); }, 20s))
        << "openbox did not start";

    static int argc = 1;
    static char name[] = "tarvix-x11-tests";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }

  void TearDown() override {
    app_.reset();
    server_.reset();
    for (auto* child : {&windowManager_, &xvfb_}) {
      if (!*child) continue;
      (*child)->terminate();
      (*child)->waitUntilExit();
    }
  }

  static XServer& server() { return *instance->server_; }
  static inline XDisplay* instance = nullptr;

 private:
  testing::TemporaryHome home_;
  std::shared_ptr<Process> xvfb_;
  std::shared_ptr<Process> windowManager_;
  ChannelReceiver<std::string> output_;
  std::string display_;
  std::unique_ptr<XServer> server_;
  std::unique_ptr<QApplication> app_;
};

::testing::Environment* const display = [] {
  auto* environment = new XDisplay();
  XDisplay::instance = environment;
  return ::testing::AddGlobalTestEnvironment(environment);
}();

// Runs Qt's events until `done` holds, at most 10 s of real time (the server and the window manager
// answer in their own time).
bool settleUntil(const std::function<bool()>& done) {
  return testing::eventually(
      [&] {
        QApplication::processEvents();
        return done();
      },
      10s, 10ms);
}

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
