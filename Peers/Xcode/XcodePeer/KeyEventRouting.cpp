#include "XcodePeer/KeyEventRouting.h"

#include "EventTap/BusEventTaps.h"

#include <QCoreApplication>

#include <map>
#include <stdexcept>

namespace tarvix::xcode {

namespace {

constexpr std::int64_t kReturnKeyCode = 36;
constexpr std::int64_t kTabKeyCode = 48;
constexpr std::int64_t kSpaceKeyCode = 49;
constexpr std::int64_t kEscapeKeyCode = 53;

struct Modifier {
  CGEventFlags flag;
  std::int64_t keyCode;
};

const std::map<std::string, Modifier, std::less<>>& modifiers() {
  static const std::map<std::string, Modifier, std::less<>> table{
      {"Shift", {kCGEventFlagMaskShift, 56}},
      {"Control", {kCGEventFlagMaskControl, 59}},
      {"Option", {kCGEventFlagMaskAlternate, 58}},
      {"Command", {kCGEventFlagMaskCommand, 55}},
  };
  return table;
}

// The virtual key codes of the ANSI letter keys, A to Z.
constexpr std::int64_t kLetterKeyCodes[26] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                              45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};

std::optional<std::int64_t> keyCodeNamed(std::string_view name) {
  if (name == "Tab") return kTabKeyCode;
  if (name == "Escape") return kEscapeKeyCode;
  if (name == "Return") return kReturnKeyCode;
  if (name == "Space") return kSpaceKeyCode;
  if (name.size() == 1 && name[0] >= 'A' && name[0] <= 'Z') return kLetterKeyCodes[name[0] - 'A'];
  return std::nullopt;
}

std::string keyCodeName(std::int64_t keyCode) {
  if (keyCode == kTabKeyCode) return "Tab";
  if (keyCode == kEscapeKeyCode) return "Escape";
  if (keyCode == kReturnKeyCode) return "Return";
  if (keyCode == kSpaceKeyCode) return "Space";
  for (int letter = 0; letter < 26; ++letter) {
    if (kLetterKeyCodes[letter] == keyCode) return std::string(1, char('A' + letter));
  }
  return "key " + std::to_string(keyCode);
}

std::optional<std::int64_t> keyCodeOf(int qtKey) {
  if (qtKey == Qt::Key_Tab || qtKey == Qt::Key_Backtab) return kTabKeyCode;
  if (qtKey == Qt::Key_Escape) return kEscapeKeyCode;
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return kLetterKeyCodes[qtKey - Qt::Key_A];
  return std::nullopt;
}

// Qt's Meta key plays Command, Alt plays Option.
std::optional<Modifier> modifierOf(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Shift:
      return modifiers().at("Shift");
    case Qt::Key_Control:
      return modifiers().at("Control");
    case Qt::Key_Alt:
      return modifiers().at("Option");
    case Qt::Key_Meta:
      return modifiers().at("Command");
    default:
      return std::nullopt;
  }
}

CGEventFlags flagsOf(Qt::KeyboardModifiers held) {
  CGEventFlags flags = 0;
  if (held & Qt::ShiftModifier) flags |= kCGEventFlagMaskShift;
  if (held & Qt::ControlModifier) flags |= kCGEventFlagMaskControl;
  if (held & Qt::AltModifier) flags |= kCGEventFlagMaskAlternate;
  if (held & Qt::MetaModifier) flags |= kCGEventFlagMaskCommand;
  return flags;
}

}  // namespace

KeyPress parseKeyPress(std::string_view text) {
  const auto unknown = [&] { return std::invalid_argument("unknown key \"" + std::string(text) + "\""); };
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dash = text.find('-', start);
    parts.push_back(
        text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  const auto last = parts.back();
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

Task<bool> KeyEventRouting::route(CGEvent event) {
  auto system = eventTapSystem();
  Task<std::optional<CGEvent>> routing = system->route(event);
  auto passed = co_await std::move(routing);
  co_return passed.has_value();
}

Task<bool> KeyEventRouting::press(KeyPress press) {
  if (press.kind != KeyPress::Kind::stroke) {
    if (press.kind == KeyPress::Kind::modifierDown) {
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
  noteKeyDown(down, passed.has_value());
  if (passed && handle_) handle_(*passed);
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
  if (redelivering_) return false;
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  const bool pressed = event->type() == QEvent::KeyPress;
  auto flags = flagsOf(key->modifiers());
  if (const auto modifier = modifierOf(key->key())) {
    flags = pressed ? flags | modifier->flag : flags & ~modifier->flag;
    tasks_.spawn(MainExecutor::shared(), route({kCGEventFlagsChanged, modifier->keyCode, flags}));
    return false;
  }
  const auto keyCode = keyCodeOf(key->key());
  const bool shortcut = flags & (kCGEventFlagMaskControl | kCGEventFlagMaskCommand);
  if (!keyCode || (*keyCode != kTabKeyCode && *keyCode != kEscapeKeyCode && !shortcut)) return false;
  if (key->key() == Qt::Key_Backtab) flags |= kCGEventFlagMaskShift;
  auto copy = std::make_shared<QKeyEvent>(key->type(), key->key(), key->modifiers(), key->text(),
                                          key->isAutoRepeat(), key->count());
  tasks_.spawn(MainExecutor::shared(),
               routeWidgetKey(alive_, this, QPointer<QWidget>(qobject_cast<QWidget*>(watched)),
                              {pressed ? kCGEventKeyDown : kCGEventKeyUp, *keyCode, flags}, std::move(copy)));
  return true;
}

Task<void> KeyEventRouting::routeWidgetKey(std::weak_ptr<bool> alive, KeyEventRouting* self,
                                           QPointer<QWidget> widget, CGEvent event,
                                           std::shared_ptr<QKeyEvent> copy) {
  Task<bool> routing = route(event);
  const bool passed = co_await std::move(routing);
  if (alive.expired()) co_return;
  if (event.type == kCGEventKeyDown) self->noteKeyDown(event, passed);
  if (!passed || !widget) co_return;
  self->redelivering_ = true;
  QCoreApplication::sendEvent(widget, copy.get());
  self->redelivering_ = false;
}

}  // namespace tarvix::xcode
