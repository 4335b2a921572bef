/*
 * Turns key names into key events and sends them, along with the keys of a watched widget, through
 * the process's event tap system. A script's line goes through parseKeyPress to press, which hands
 * a key-down that got through to the handler. A widget's key is caught in eventFilter and finished
 * later in routeWidgetKey, which delivers it again if it passed. Both paths tell noteKeyDown the
 * fate of a key-down, so the swallowed key reflects whichever came last. Both ask for the tap
 * system when they route, so routeKeyEventsOverBus has to install the bus's taps before keys are
 * to reach them.
 */
#include "XcodePeer/KeyEventRouting.h"

#include "EventTap/BusEventTaps.h"
#include "EventTap/QtKeyEvents/QtKeyEvents.h"

#include <QCoreApplication>

#include <map>
#include <stdexcept>

namespace tarvix::xcode {

namespace {

// Dereferenced without a test, so virtualKeyCode has to know both keys.
const std::int64_t kTabKeyCode = *virtualKeyCode(Qt::Key_Tab);
const std::int64_t kEscapeKeyCode = *virtualKeyCode(Qt::Key_Escape);

// Qt's Meta key plays Command, Alt plays Option.
const std::map<std::string, ModifierKey, std::less<>>& modifiers() {
  // The transparent comparator std::less<> lets find take the string_view parts of a key name
  // without building a string for each.
  static const std::map<std::string, ModifierKey, std::less<>> table{
      {"Shift", *modifierKey(Qt::Key_Shift)},
      {"Control", *modifierKey(Qt::Key_Control)},
      {"Option", *modifierKey(Qt::Key_Alt)},
      {"Command", *modifierKey(Qt::Key_Meta)},
  };
  return table;
}

// Names are matched exactly, case included: "Y" has a code, while "y" and "Esc" give nullopt.
std::optional<std::int64_t> keyCodeNamed(std::string_view name) {
  if (name == "Tab") return kTabKeyCode;
  if (name == "Escape") return kEscapeKeyCode;
  if (name == "Return") return virtualKeyCode(Qt::Key_Return);
  if (name == "Space") return virtualKeyCode(Qt::Key_Space);
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') return letterKeyCode(name[0]);
  return std::nullopt;
}

// Searches by trying every name keyCodeNamed accepts, so a name found here can be parsed again. A
// code without a name is shown as its number, such as "key 200".
std::string keyCodeName(std::int64_t keyCode) {
  for (const char* name : {"Tab", "Escape", "Return", "Space"}) {
    if (keyCodeNamed(name) == keyCode) return name;
  }
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    if (letterKeyCode(letter) == keyCode) return std::string(1, letter);
  }
  return "key " + std::to_string(keyCode);
}

}  // namespace

KeyPress parseKeyPress(std::string_view text) {
  const auto unknown = [&] { return std::invalid_argument("unknown key \"" + std::string(text) + "\""); };
  std::vector<std::string_view> parts;
  // Splits at every dash: "Control-Command-Y" gives three parts and "Tab" one. Even an empty text
  // gives one empty part, so parts.back() is valid and the empty name is refused below.
  for (std::size_t start = 0;;) {
    const auto dash = text.find('-', start);
    parts.push_back(
        text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  const auto last = parts.back();
  // Only a modifier alone can be held or let go. "Option-Shift-down" has three parts, so it goes
  // on to the key lookup and throws, because "down" names no key.
  if (parts.size() == 2 && (last == "down" || last == "up")) {
    const auto modifier = modifiers().find(parts[0]);
    if (modifier == modifiers().end()) throw unknown();
    return {last == "down" ? KeyPress::Kind::modifierDown : KeyPress::Kind::modifierUp,
            modifier->second.keyCode, modifier->second.flag};
  }
  const auto keyCode = keyCodeNamed(last);
  if (!keyCode) throw unknown();
  KeyPress press{KeyPress::Kind::stroke, *keyCode, 0};
  for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
    const auto modifier = modifiers().find(parts[index]);
    if (modifier == modifiers().end()) throw unknown();
    // Flags are combined with OR, so order and repetition don't matter: "Shift-Shift-Tab" is the
    // same press as "Shift-Tab".
    press.flags |= modifier->second.flag;
  }
  return press;
}

Task<void> routeKeyEventsOverBus(std::shared_ptr<bus::Connection> connection) {
  auto taps = BusEventTaps::make(std::move(connection));
  installEventTapSystem(taps);
  Task<void> starting = taps->startRouting();
  co_await std::move(starting);
}

// The modifiers come out in this fixed order whatever order they were written in: a press parsed
// from "Command-Control-Y" is named "Control-Command-Y".
std::string keyPressName(const CGEvent& keyDown) {
  std::string name;
  for (const char* modifier : {"Control", "Option", "Shift", "Command"}) {
    if (keyDown.flags & modifiers().at(modifier).flag) name += std::string(modifier) + "-";
  }
  return name + keyCodeName(keyDown.keyCode);
}

void KeyEventRouting::noteKeyDown(const CGEvent& keyDown, bool passed) {
  if (passed) {
    swallowed_.reset();
  } else {
    swallowed_ = keyDown;
  }
}

KeyEventRouting::KeyEventRouting(std::function<void(const CGEvent& keyDown)> handle)
    : handle_(std::move(handle)) {}

// An empty result means that a tap swallowed the event. A replacement made by a tap is reduced to
// true here, which is why press routes its key-down itself.
Task<bool> KeyEventRouting::route(CGEvent event) {
  auto system = eventTapSystem();
  Task<std::optional<CGEvent>> routing = system->route(event);
  auto passed = co_await std::move(routing);
  co_return passed.has_value();
}

Task<bool> KeyEventRouting::press(KeyPress press) {
  if (press.kind != KeyPress::Kind::stroke) {
    if (press.kind == KeyPress::Kind::modifierDown) {
      // The held set changes before the event is routed, so the event carries the state after the
      // change. It also stays for later strokes: after "Option-down", a plain "Tab" is routed with
      // the Option flag until "Option-up".
      heldModifiers_ |= press.flags;
    } else {
      heldModifiers_ &= ~press.flags;
    }
    Task<bool> changing = route({kCGEventFlagsChanged, press.keyCode, heldModifiers_});
    const bool changed = co_await std::move(changing);
    co_return changed;
  }
  const CGEvent down{kCGEventKeyDown, press.keyCode, press.flags | heldModifiers_};
  auto system = eventTapSystem();
  Task<std::optional<CGEvent>> routing = system->route(down);
  const auto passed = co_await std::move(routing);
  // The key as it was pressed is noted, while the handler gets what the taps returned, which may
  // be another key.
  noteKeyDown(down, passed.has_value());
  if (passed && handle_) handle_(*passed);
  // The key-up follows even a swallowed key-down, with the original code and flags, so taps see a
  // complete stroke. Its own result doesn't count.
  Task<bool> releasing = route({kCGEventKeyUp, down.keyCode, down.flags});
  co_await std::move(releasing);
  co_return passed.has_value();
}

void KeyEventRouting::routeKeysOf(QWidget* editor) {
  editor->installEventFilter(this);
}

// Routing waits for other processes, so the widget's key is held back and delivered again, as it
// came, once the taps let it through. Plain typing is left alone so that it keeps its order.
bool KeyEventRouting::eventFilter(QObject* watched, QEvent* event) {
  // sendEvent runs the event filters again. Without this test a redelivered key would be held back
  // and routed without end.
  if (redelivering_) return false;
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  const bool pressed = event->type() == QEvent::KeyPress;
  auto flags = eventFlags(key->modifiers());
  if (const auto modifier = modifierKey(key->key())) {
    // The modifier's own flag is set or cleared by hand, so the event shows the state after the
    // change even where Qt's modifiers don't include it yet. The widget gets the modifier at once,
    // whatever the taps decide.
    flags = pressed ? flags | modifier->flag : flags & ~modifier->flag;
    tasks_.spawn(MainExecutor::shared(), route({kCGEventFlagsChanged, modifier->keyCode, flags}));
    return false;
  }
  const auto keyCode = virtualKeyCode(key->key());
  const bool shortcut = flags & (kCGEventFlagMaskControl | kCGEventFlagMaskCommand);
  if (!keyCode || (*keyCode != kTabKeyCode && *keyCode != kEscapeKeyCode && !shortcut)) return false;
  // Qt reports Shift+Tab as Key_Backtab, so Shift is added even if the modifiers lack it.
  if (key->key() == Qt::Key_Backtab) flags |= kCGEventFlagMaskShift;
  // Qt's event lives only until the filter returns, and the task needs it later, hence the copy.
  auto copy = std::make_shared<QKeyEvent>(key->type(), key->key(), key->modifiers(), key->text(),
                                          key->isAutoRepeat(), key->count());
  tasks_.spawn(MainExecutor::shared(),
               routeWidgetKey(alive_, this, QPointer<QWidget>(qobject_cast<QWidget*>(watched)),
                              {pressed ? kCGEventKeyDown : kCGEventKeyUp, *keyCode, flags}, std::move(copy)));
  return true;
}

// Static, because the routing object may be destroyed while the taps are awaited: `alive` tells
// whether `self` can still be used, and the QPointer turns null when the widget goes.
Task<void> KeyEventRouting::routeWidgetKey(std::weak_ptr<bool> alive, KeyEventRouting* self,
                                           QPointer<QWidget> widget, CGEvent event,
                                           std::shared_ptr<QKeyEvent> copy) {
  Task<bool> routing = route(event);
  const bool passed = co_await std::move(routing);
  // Has to come before the first use of `self` after the wait.
  if (alive.expired()) co_return;
  if (event.type == kCGEventKeyDown) self->noteKeyDown(event, passed);
  if (!passed || !widget) co_return;
  self->redelivering_ = true;
  QCoreApplication::sendEvent(widget, copy.get());
  self->redelivering_ = false;
}

}  // namespace tarvix::xcode
