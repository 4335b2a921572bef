// A Qt program's own key events through the taps: Qt's keys and modifiers in the taps' terms; the keys
// pressed with Control or Command held back until the taps answer and then delivered once, as they
// came, unless a tap took them; plain typing never routed; and a window that goes while its key is
// held back.
#include "CommonTesting/TemporaryHome.h"
#include "EventTap/LocalEventTaps.h"
#include "EventTap/QtKeyEvents/QtKeyEvents.h"
#include "EventTapTesting/EventTapTesting.h"
#include "QtTesting/QtTestApplication.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

#include <utility>
#include <vector>

namespace tarvix {
namespace {

TEST(QtKeyEvents, QtsKeysAndModifiersInTheTapsTerms) {
  const std::vector<std::pair<int, std::optional<std::int64_t>>> keys = {
      {Qt::Key_A, 0},
      {Qt::Key_Y, 16},
      {Qt::Key_Z, 6},
      {Qt::Key_Tab, 48},
      {Qt::Key_Backtab, 48},
      {Qt::Key_Escape, 53},
      {Qt::Key_Return, 36},
      {Qt::Key_Space, 49},
      {Qt::Key_1, std::nullopt},
      {Qt::Key_F1, std::nullopt},
  };
  for (const auto& [key, code] : keys) EXPECT_EQ(virtualKeyCode(key), code) << key;
  EXPECT_EQ(letterKeyCode('y'), 16);
  EXPECT_EQ(letterKeyCode('Y'), 16);
  EXPECT_EQ(letterKeyCode('1'), std::nullopt);
  EXPECT_EQ(eventFlags(Qt::ControlModifier | Qt::MetaModifier), 0x140000u) << "Meta plays Command";
  EXPECT_EQ(eventFlags(Qt::ShiftModifier | Qt::AltModifier),
            kCGEventFlagMaskShift | kCGEventFlagMaskAlternate);
  EXPECT_EQ(eventFlags(Qt::KeypadModifier), 0u);
  ASSERT_TRUE(modifierKey(Qt::Key_Meta));
  EXPECT_EQ(modifierKey(Qt::Key_Meta)->flag, kCGEventFlagMaskCommand);
  EXPECT_EQ(modifierKey(Qt::Key_Meta)->keyCode, 55);
  EXPECT_EQ(modifierKey(Qt::Key_A), std::nullopt);
}

// A widget that notes the key presses and releases it gets.
class KeyNotingWidget final : public QWidget {
 public:
  std::vector<std::pair<QEvent::Type, int>> keys;

 protected:
  void keyPressEvent(QKeyEvent* event) override { keys.emplace_back(QEvent::KeyPress, event->key()); }
  void keyReleaseEvent(QKeyEvent* event) override { keys.emplace_back(QEvent::KeyRelease, event->key()); }
};

class ApplicationKeyRoutingTest : public ::testing::Test {
 protected:
  ApplicationKeyRoutingTest() {
    MainExecutor::shared()->bindToCurrentThread();
    installEventTapSystem(taps);
    widget->setFocusPolicy(Qt::StrongFocus);
    widget->resize(200, 100);
    widget->show();
    widget->setFocus();
    QCoreApplication::processEvents();
  }
  ~ApplicationKeyRoutingTest() override {
    port.reset();
    delete widget;
    settle();
    installEventTapSystem(nullptr);
  }

  /// A tap of key downs and ups that notes what it sees and takes the Y key.
  void tapTakingY(ExecutorRef executor = MainExecutor::shared()) {
    port = CGEventTapCreate(
        kCGHIDEventTap, kCGHeadInsertEventTap, CGEventTapOptions::defaultTap,
        CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp),
        [this](CGEventTapProxy, CGEventType, const CGEvent& event) {
          seen.push_back(event);
          return event.keyCode == 16 ? CGEventTapAnswer::discarded() : CGEventTapAnswer::unchanged();
        },
        std::move(executor));
    ASSERT_TRUE(port);
  }
  /// A press and a release, sent to the widget's window as the display delivers them.
  void press(Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(widget->windowHandle(), &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(widget->windowHandle(), &up);
    settle();
  }
  void settle() {
    MainExecutor::shared()->runUntil([] { return false; }, std::chrono::milliseconds(50));
  }

  testing::TemporaryHome home;
  testing::TrustedProcess trusted;
  std::shared_ptr<LocalEventTaps> taps = LocalEventTaps::make();
  std::shared_ptr<EventTapPort> port;
  std::vector<CGEvent> seen;
  KeyNotingWidget* widget = new KeyNotingWidget();
  ApplicationKeyRouting routing;
};

TEST_F(ApplicationKeyRoutingTest, KeysWithControlOrCommandGoThroughTheTapsAndOnOnceUnlessTaken) {
  tapTakingY();
  const Qt::KeyboardModifiers controlCommand = Qt::ControlModifier | Qt::MetaModifier;
  press(Qt::Key_Y, controlCommand);
  EXPECT_EQ(seen, (std::vector<CGEvent>{{kCGEventKeyDown, 16, 0x140000}, {kCGEventKeyUp, 16, 0x140000}}));
  EXPECT_TRUE(widget->keys.empty()) << "the tap took it";

  press(Qt::Key_A, Qt::MetaModifier);
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(widget->keys, (std::vector<std::pair<QEvent::Type, int>>{{QEvent::KeyPress, Qt::Key_A},
                                                                     {QEvent::KeyRelease, Qt::Key_A}}))
      << "let through: delivered once, as it came";

  seen.clear();
  widget->keys.clear();
  press(Qt::Key_Y, Qt::NoModifier);
  press(Qt::Key_Y, Qt::ShiftModifier);
  press(Qt::Key_F1, Qt::ControlModifier);
  EXPECT_TRUE(seen.empty()) << "plain typing, and keys the taps have no code for, are not routed";
  EXPECT_EQ(widget->keys.size(), 6u);
}

TEST_F(ApplicationKeyRoutingTest, AWindowThatGoesWhileItsKeyIsHeldGetsNothing) {
  auto held = std::make_shared<testing::HeldExecutor>();
  tapTakingY(held);
  press(Qt::Key_A, Qt::ControlModifier);
  EXPECT_TRUE(widget->keys.empty()) << "held until the tap answers";
  delete widget;
  widget = nullptr;
  held->runAll();
  settle();
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
}  // namespace tarvix
