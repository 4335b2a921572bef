// The editor widget's keys through the event taps: Tab and shortcuts wait for the taps and reach the
// widget only when let through, modifier changes reach the monitors, plain typing is not held back.
#include "CommonTesting/TemporaryHome.h"
#include "EventTap/LocalEventTaps.h"
#include "EventTapTesting/EventTapTesting.h"
#include "QtTesting/QtTestApplication.h"
#include "XcodePeer/KeyEventRouting.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>

#include <functional>
#include <vector>

namespace tarvix::xcode {
namespace {

using namespace std::chrono_literals;

// Wires a text editor, the key routing and a local tap system together on one thread. Routed keys
// move on only while settleUntil runs the main executor, so a test decides when the taps get to
// answer.
class KeyEventRoutingTest : public ::testing::Test {
 protected:
  KeyEventRoutingTest() {
    // The routes and tap handlers run on the main executor, which this test thread has to drive
    // itself.
    MainExecutor::shared()->bindToCurrentThread();
    installEventTapSystem(taps);
    routing.routeKeysOf(&editor);
  }
  // Takes the tap system out of its global place before the members are destroyed, so it is not
  // left installed for the next test.
  ~KeyEventRoutingTest() override { installEventTapSystem(nullptr); }

  // sendEvent delivers at once and does not take ownership, so events on the stack are fine. Each
  // press is a down followed by an up.
  void press(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(&editor, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::sendEvent(&editor, &up);
  }
  /// Runs the routes until `done` holds, and then whatever they still queued.
  bool settleUntil(const std::function<bool()>& done) {
    const bool reached = MainExecutor::shared()->runUntil(done, 5s);
    // Running the rest lets a surplus event or a late character arrive before the test compares,
    // so an exact list of events also proves that nothing more came.
    MainExecutor::shared()->runPending();
    return reached;
  }
  // Records each event it is given, then discards it or lets it through. The tap works while the
  // returned port is held.
  std::shared_ptr<EventTapPort> tap(CGEventMask mask, bool swallow) {
    return CGEventTapCreate(
        kCGHIDEventTap, kCGHeadInsertEventTap, CGEventTapOptions::defaultTap, mask,
        [this, swallow](CGEventTapProxy, CGEventType, const CGEvent& event) {
          seen.push_back(event);
          return swallow ? CGEventTapAnswer::discarded() : CGEventTapAnswer::unchanged();
        },
        MainExecutor::shared());
  }
  std::string text() const { return editor.toPlainText().toStdString(); }

  testing::TemporaryHome home;
  testing::TrustedProcess trusted;
  std::shared_ptr<LocalEventTaps> taps = LocalEventTaps::make();
  QPlainTextEdit editor;
  KeyEventRouting routing{[](const CGEvent&) {}};
  std::vector<CGEvent> seen;
};

TEST_F(KeyEventRoutingTest, ATabTheTapsLetThroughIsTypedAndASwallowedOneIsNot) {
  press(Qt::Key_Tab, Qt::NoModifier, "\t");
  // No tap is installed here, yet the Tab appears only once the executor has run: it takes the
  // route all the same.
  EXPECT_TRUE(settleUntil([&] { return text() == "\t"; }));

  // The mask has key-down only, so two presses give two events and their releases are not
  // recorded.
  auto port = tap(CGEventMaskBit(kCGEventKeyDown), true);
  press(Qt::Key_Tab, Qt::NoModifier, "\t");
  press(Qt::Key_Tab, Qt::AltModifier, "\t");
  EXPECT_TRUE(settleUntil([&] { return seen.size() == 2; }));
  // The one Tab is from before the tap; neither of the swallowed presses added another.
  EXPECT_EQ(text(), "\t");
  EXPECT_EQ(seen, (std::vector<CGEvent>{{kCGEventKeyDown, 48, 0},
                                        {kCGEventKeyDown, 48, kCGEventFlagMaskAlternate}}));
}

// What the status bar names when the application that took a key presses a menu item next.
TEST_F(KeyEventRoutingTest, TheLastSwallowedKeyIsKeptUntilAKeyGetsThrough) {
  EXPECT_FALSE(routing.swallowedKeyDown());
  {
    // The port lives in this block. Leaving it ends the swallowing, so that the Tab pressed after
    // it gets through.
    auto port = tap(CGEventMaskBit(kCGEventKeyDown), true);
    press(Qt::Key_Tab, Qt::AltModifier, "\t");
    // Stops the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(settleUntil([&] { return routing.swallowedKeyDown().has_value(); }));
    EXPECT_EQ(keyPressName(*routing.swallowedKeyDown()), "Option-Tab");
    routing.forgetSwallowedKey();
    EXPECT_FALSE(routing.swallowedKeyDown());
    press(Qt::Key_Tab, Qt::NoModifier, "\t");
    ASSERT_TRUE(settleUntil([&] { return routing.swallowedKeyDown().has_value(); }));
    EXPECT_EQ(keyPressName(*routing.swallowedKeyDown()), "Tab");
  }
  press(Qt::Key_Tab, Qt::NoModifier, "\t");
  EXPECT_TRUE(settleUntil([&] { return text() == "\t"; }));
  EXPECT_FALSE(routing.swallowedKeyDown()) << "a Tab that got through is the person's own";
}

TEST_F(KeyEventRoutingTest, ShortcutsAreRoutedDownAndUpWhilePlainTypingIsNot) {
  auto port = tap(CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp), false);
  press(Qt::Key_A, Qt::NoModifier, "a");
  // Both modifiers are held together, so the expected flags do not depend on which Qt modifier
  // stands for Control and which for Command.
  press(Qt::Key_Y, Qt::ControlModifier | Qt::MetaModifier, "");
  EXPECT_TRUE(settleUntil([&] { return seen.size() == 2; }));
  EXPECT_EQ(text(), "a");
  const auto controlCommand = kCGEventFlagMaskControl | kCGEventFlagMaskCommand;
  // Exactly the down and up of the Y, key code 16. Had the plain A been routed, its events would
  // come first in this list.
  EXPECT_EQ(seen, (std::vector<CGEvent>{{kCGEventKeyDown, 16, controlCommand},
                                        {kCGEventKeyUp, 16, controlCommand}}));
}

TEST_F(KeyEventRoutingTest, ModifierKeysReachTheMonitors) {
  std::vector<NSEventModifierFlags> flags;
  auto monitor = NSEventAddGlobalMonitorForEvents(
      NSEventMaskFlagsChanged, [&](const NSEvent& event) { flags.push_back(event.modifierFlags); });
  // The press carries no modifier yet and the release still carries Alt. The expected flags are
  // the other way round, Option and then 0, so the routing has to work them out from the key and
  // not copy the event's modifiers.
  QKeyEvent down(QEvent::KeyPress, Qt::Key_Alt, Qt::NoModifier);
  QCoreApplication::sendEvent(&editor, &down);
  QKeyEvent up(QEvent::KeyRelease, Qt::Key_Alt, Qt::AltModifier);
  QCoreApplication::sendEvent(&editor, &up);
  EXPECT_TRUE(settleUntil([&] { return flags.size() == 2; }));
  EXPECT_EQ(flags, (std::vector<NSEventModifierFlags>{kCGEventFlagMaskAlternate, 0}));
}

}  // namespace
}  // namespace tarvix::xcode
