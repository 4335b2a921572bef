// The chat-panel shortcut through the key-event taps: its default written only when none is stored,
// switched on only while Xcode or the service is frontmost, two key-ups that open and then hide the
// chat panel, and the same from a focused window of the service itself, whose Qt key events are
// routed through the taps.
#include "AppKitWindows/PanelWindow.h"
#include "EventTap/LocalEventTaps.h"
#include "EventTap/QtKeyEvents/QtKeyEvents.h"
#include "EventTapTesting/EventTapTesting.h"
#include "GlobalShortcutManager/ChatPanelShortcutManager.h"
#include "Preferences/UserDefaultsStore.h"
#include "ServiceTesting/RecordingComponents.h"
#include "XcodeInspector/XcodeInspector.h"
#include "XcodeInspectorTesting/XcodeTestCase.h"

#include "QtTesting/QtTestApplication.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QWindow>

namespace tarvix::service {
namespace {

// Sends key presses through in-process event taps and judges them by two signs: whether the events
// come out again, and which chat-panel calls the log holds. The shortcut manager under test acts
// on a recording interface and widget that write to that log, and an inspector over the scripted
// workspace tells it which application is frontmost. The taps are installed in the fixture's
// constructor, and a test calls start before it presses keys. A second fixture sends Qt key events
// to a real window instead, and they take the same route.
constexpr std::int32_t kOtherPid = 4343;
constexpr std::int32_t kServicePid = 4444;
constexpr char kServiceBundle[] = "com.orvan.tarvix.xpcservice";
constexpr std::int64_t kY = 16;
// Control is 0x40000 and Command 0x100000, together the 0x140000 that the default shortcut is
// compared with below.
constexpr CGEventFlags kControlCommand = kCGEventFlagMaskControl | kCGEventFlagMaskCommand;

// Passes the opening of the panel on to the widget, so that opening and hiding end up in one log,
// in order.
class RecordingGUI final : public GraphicalUserInterfaceController {
 public:
  explicit RecordingGUI(std::shared_ptr<SuggestionWidgetController> widget) : widget_(std::move(widget)) {}
  std::shared_ptr<SuggestionWidgetController> suggestionWidget() const override { return widget_; }
  void openChatPanel() override { widget_->openChatPanel(); }
  void handleCustomCommandInChat(CustomCommand) override {}

 private:
  std::shared_ptr<SuggestionWidgetController> widget_;
};

class GlobalShortcutManagerTest : public XcodeTestCase {
 protected:
  GlobalShortcutManagerTest() {
    installEventTapSystem(taps);
    workspace->addApplication({.processIdentifier = kOtherPid, .bundleIdentifier = "com.example.Other"});
    workspace->addApplication({.processIdentifier = kServicePid, .bundleIdentifier = kServiceBundle});
  }
  // The manager goes first because its environment reads the inspector through this fixture.
  // Pending work then runs out while the taps are still installed, and only after that are they
  // removed.
  ~GlobalShortcutManagerTest() override {
    manager.reset();
    inspector.reset();
    settle();
    installEventTapSystem(nullptr);
  }

  // Can be called repeatedly in one test: each call replaces the inspector and the manager, which
  // then reads the stored shortcut anew.
  void start() {
    inspector = XcodeInspector::make(workspace);
    settle();
    manager = std::make_shared<ChatPanelShortcutManager>(
        gui, ChatPanelShortcutManager::Environment{.inspector = [this] { return inspector; },
                                                   .defaults = sharedUserDefaults(),
                                                   .ownBundleIdentifier = kServiceBundle});
    manager->start();
    settle();
  }
  void settle() {
    // The condition is never true, so this waits for as long as settleUntil is willing to. That
    // suits checks that nothing happened, where there is no event to wait for.
    settleUntil([] { return false; });
  }
  void activate(std::int32_t pid) {
    workspace->activateApplication(pid);
    settle();
  }
  /// Whether the key-down and the key-up both reached the frontmost application.
  bool pressReachesApplication(std::int64_t keyCode, CGEventFlags flags) {
    // An empty result means that a tap took the event. Down and up must share one fate, or the
    // application would see half a key press.
    const auto down = runOnMainUntilDone(taps->route({kCGEventKeyDown, keyCode, flags}));
    const auto up = runOnMainUntilDone(taps->route({kCGEventKeyUp, keyCode, flags}));
    settle();
    EXPECT_EQ(down.has_value(), up.has_value());
    return down && up;
  }
  std::vector<std::string> panelChanges() {
    std::vector<std::string> changes;
    for (const auto& entry : log->entries()) {
      if (entry.find("ChatPanel") != std::string::npos) changes.push_back(entry);
    }
    return changes;
  }

  testing::TrustedProcess trusted;
  // The order of these members matters: the widget is built from the log and the interface from
  // the widget.
  std::shared_ptr<LocalEventTaps> taps = LocalEventTaps::make();
  std::shared_ptr<ComponentLog> log = std::make_shared<ComponentLog>();
  std::shared_ptr<RecordingSuggestionWidgetController> widget =
      std::make_shared<RecordingSuggestionWidgetController>(log);
  std::shared_ptr<RecordingGUI> gui = std::make_shared<RecordingGUI>(widget);
  std::shared_ptr<XcodeInspector> inspector;
  std::shared_ptr<ChatPanelShortcutManager> manager;
};

TEST_F(GlobalShortcutManagerTest, TheDefaultIsWrittenOnlyWhenNoShortcutIsStored) {
  // Option is 0x80000 and Command 0x100000, which gives the 0x180000 stored in the second case.
  // Key code 40 is the same in both.
  const KeyboardShortcut optionCommandK{40, kCGEventFlagMaskAlternate | kCGEventFlagMaskCommand};
  struct Case {
    const char* name;
    std::optional<PropertyList> stored;
    KeyboardShortcut expected;
  };
  // A stored value that cannot be read as a shortcut counts as none and is replaced by the
  // default; a readable one is kept.
  const std::vector<Case> cases = {
      {"none stored", std::nullopt, kDefaultShowHideChatPanelShortcut},
      {"one of the user's",
       PropertyListDictionary{{"keyCode", PropertyList(40)}, {"modifiers", PropertyList(0x180000)}},
       optionCommandK},
      {"not a shortcut", PropertyList("Control-Command-Y"), kDefaultShowHideChatPanelShortcut},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    auto defaults = sharedUserDefaults();
    defaults->removeObject(kShowHideChatPanelShortcut);
    if (test.stored) defaults->set(kShowHideChatPanelShortcut, *test.stored);
    start();
    EXPECT_EQ(manager->shortcuts().shortcut(kShowHideChatPanelShortcut), test.expected);
    // A second reader over the same defaults shows that the shortcut is in the store and not just
    // in the manager's memory.
    KeyboardShortcuts reader(defaults);
    EXPECT_EQ(reader.shortcut(kShowHideChatPanelShortcut), test.expected);
  }
  EXPECT_EQ(kDefaultShowHideChatPanelShortcut, (KeyboardShortcut{kY, 0x140000}));
}

TEST_F(GlobalShortcutManagerTest, TwoKeyUpsInXcodeOpenAndThenHideTheChatPanel) {
  xcode.run(*workspace, true);
  start();
  EXPECT_FALSE(pressReachesApplication(kY, kControlCommand));
  EXPECT_EQ(panelChanges(), std::vector<std::string>{"widget.openChatPanel"});
  EXPECT_FALSE(pressReachesApplication(kY, kControlCommand));
  EXPECT_EQ(panelChanges(), (std::vector<std::string>{"widget.openChatPanel", "widget.hideChatPanel"}));
  // Other combinations of the key stay Xcode's.
  EXPECT_TRUE(pressReachesApplication(kY, kCGEventFlagMaskControl));
  // Modifiers must match as a whole: the shortcut's own pair with Shift added is another
  // combination and passes through.
  EXPECT_TRUE(pressReachesApplication(kY, kControlCommand | kCGEventFlagMaskShift));
  EXPECT_EQ(panelChanges().size(), 2u);
}

TEST_F(GlobalShortcutManagerTest, ItWorksOnlyWhileXcodeOrTheServiceIsFrontmost) {
  // Another application is in front before the start, so this also shows that starting alone does
  // not switch the shortcut on.
  activate(kOtherPid);
  start();
  EXPECT_TRUE(pressReachesApplication(kY, kControlCommand));
  EXPECT_TRUE(panelChanges().empty());

  activate(kServicePid);
  EXPECT_FALSE(pressReachesApplication(kY, kControlCommand));
  EXPECT_EQ(panelChanges(), std::vector<std::string>{"widget.openChatPanel"});

  activate(kOtherPid);
  EXPECT_TRUE(pressReachesApplication(kY, kControlCommand));
  // Xcode starts in the background here and is activated separately. The panel was opened from the
  // service, so this press hides it: the open state outlives the change of application.
  xcode.run(*workspace, false);
  activate(xcode.pid());
  EXPECT_FALSE(pressReachesApplication(kY, kControlCommand));
  EXPECT_EQ(panelChanges(), (std::vector<std::string>{"widget.openChatPanel", "widget.hideChatPanel"}));
}

// A text field that notes every key press it gets.
class KeyNotingField final : public QLineEdit {
 public:
  std::vector<std::pair<int, Qt::KeyboardModifiers>> presses;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    // The press is noted before the base class handles it, so it is recorded even when it types
    // nothing.
    presses.emplace_back(event->key(), event->modifiers());
    QLineEdit::keyPressEvent(event);
  }
};

// One of the service's windows (a chat panel's kind: it may become key), focused, with a text field;
// key events reach it as the display sends them, at its window.
class ServiceWindowShortcutTest : public GlobalShortcutManagerTest {
 protected:
  ServiceWindowShortcutTest() : window(WindowOptions{true, true}) {
    window.setContentView(field);
    window.setFrame(CGRect{{100, 100}, {400, 300}});
    window.makeKeyAndOrderFront();
    field->setFocus();
    QCoreApplication::processEvents();
  }

  void press(Qt::Key key, Qt::KeyboardModifiers modifiers, const QString& text = {}) {
    // Events go to the native window handle and not to the field, since sending them straight to
    // the field would skip the window where they normally arrive.
    QWindow* handle = window.widget()->windowHandle();
    ASSERT_NE(handle, nullptr);
    QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
    QCoreApplication::sendEvent(handle, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
    QCoreApplication::sendEvent(handle, &up);
    settle();
  }

  // Declared before the window, so the routing is in place when the window is made and goes away
  // after it.
  ApplicationKeyRouting routing;
  PanelWindow window;
  KeyNotingField* field = new KeyNotingField();
};

TEST_F(ServiceWindowShortcutTest, ControlCommandYInAFocusedWindowOfTheServiceOpensAndHidesTheChatPanel) {
  activate(kServicePid);
  start();
  // Qt's Meta modifier plays the part of Command here, so this pair matches kControlCommand once
  // it reaches the taps.
  const Qt::KeyboardModifiers controlCommand = Qt::ControlModifier | Qt::MetaModifier;
  press(Qt::Key_Y, controlCommand, "\x19");
  EXPECT_EQ(panelChanges(), std::vector<std::string>{"widget.openChatPanel"});
  press(Qt::Key_Y, controlCommand, "\x19");
  EXPECT_EQ(panelChanges(), (std::vector<std::string>{"widget.openChatPanel", "widget.hideChatPanel"}));
  EXPECT_TRUE(field->presses.empty()) << "the taken shortcut never reaches the window";

  // Typing, and other combinations with Control, go on to the focused field as they came.
  press(Qt::Key_A, Qt::NoModifier, "a");
  // The text is control character 25, as Y is the 25th letter. The field notes the press but does
  // not insert the character, so its text stays "a".
  press(Qt::Key_Y, Qt::ControlModifier, "\x19");
  EXPECT_EQ(field->text().toStdString(), "a");
  EXPECT_EQ(field->presses, (std::vector<std::pair<int, Qt::KeyboardModifiers>>{
                                {Qt::Key_A, Qt::NoModifier}, {Qt::Key_Y, Qt::ControlModifier}}));

  // With another application frontmost the shortcut is off and the combination is the window's.
  activate(kOtherPid);
  press(Qt::Key_Y, controlCommand, "\x19");
  EXPECT_EQ(panelChanges().size(), 2u);
  // The two ordinary presses above plus this one make three; the panel changes stay at two.
  ASSERT_EQ(field->presses.size(), 3u);
  EXPECT_EQ(field->presses.back(), std::make_pair(int(Qt::Key_Y), controlCommand));
}

}  // namespace
}  // namespace tarvix::service
