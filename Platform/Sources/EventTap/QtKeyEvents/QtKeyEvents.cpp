/*
 * Translates Qt keys and modifiers into event-tap terms and filters the application's key events
 * through the taps. The filter holds back a Control or Meta key event it can map, stores a copy
 * with its receiver and spawns route. That coroutine awaits the taps and, unless one swallowed the
 * event, sends the copy to the same receiver. redelivering_ is set around that send so the filter
 * lets the copy by. The application object must exist before an ApplicationKeyRouting is
 * constructed.
 */
#include "EventTap/QtKeyEvents/QtKeyEvents.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPointer>

namespace tarvix {

namespace {

constexpr std::int64_t kReturnKeyCode = 36;
constexpr std::int64_t kTabKeyCode = 48;
constexpr std::int64_t kSpaceKeyCode = 49;
constexpr std::int64_t kEscapeKeyCode = 53;

// The virtual key codes of the ANSI letter keys, A to Z.
constexpr std::int64_t kLetterKeyCodes[26] = {0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,
                                              45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6};

}  // namespace

std::optional<std::int64_t> letterKeyCode(char letter) {
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'Z') return std::nullopt;
  // For 'c', the letter becomes 'C', the index is 2 and the result is 8.
  return kLetterKeyCodes[letter - 'A'];
}

std::optional<std::int64_t> virtualKeyCode(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
      return kTabKeyCode;
    case Qt::Key_Escape:
      return kEscapeKeyCode;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      return kReturnKeyCode;
    case Qt::Key_Space:
      return kSpaceKeyCode;
    default:
      break;
  }
  // Qt numbers Key_A to Key_Z consecutively, so the difference is the table index: Key_Q gives 16
  // and so key code 12.
  if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return kLetterKeyCodes[qtKey - Qt::Key_A];
  return std::nullopt;
}

// The flags combine by OR: Control with Shift gives 0x40000 | 0x20000 = 0x60000. Other Qt
// modifiers, such as the keypad one, are dropped.
CGEventFlags eventFlags(Qt::KeyboardModifiers modifiers) {
  CGEventFlags flags = 0;
  if (modifiers & Qt::ShiftModifier) flags |= kCGEventFlagMaskShift;
  if (modifiers & Qt::ControlModifier) flags |= kCGEventFlagMaskControl;
  if (modifiers & Qt::AltModifier) flags |= kCGEventFlagMaskAlternate;
  if (modifiers & Qt::MetaModifier) flags |= kCGEventFlagMaskCommand;
  return flags;
}

std::optional<ModifierKey> modifierKey(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Shift:
      return ModifierKey{kCGEventFlagMaskShift, 56};
    case Qt::Key_Control:
      return ModifierKey{kCGEventFlagMaskControl, 59};
    case Qt::Key_Alt:
      return ModifierKey{kCGEventFlagMaskAlternate, 58};
    case Qt::Key_Meta:
      return ModifierKey{kCGEventFlagMaskCommand, 55};
    default:
      return std::nullopt;
  }
}

struct ApplicationKeyRouting::Held {
  QPointer<QObject> receiver;
  CGEvent event;
  std::unique_ptr<QKeyEvent> copy;
};

ApplicationKeyRouting::ApplicationKeyRouting() {
  QCoreApplication::instance()->installEventFilter(this);
}

ApplicationKeyRouting::~ApplicationKeyRouting() {
  // The application object may already be gone at this point, and instance() is then null.
  if (auto* application = QCoreApplication::instance()) application->removeEventFilter(this);
  tasks_.cancelAll();
}

// The filter sees an event first at the window it reaches (the window hands it on to its focused
// widget): held there, it is delivered again to the same window.
bool ApplicationKeyRouting::eventFilter(QObject* watched, QEvent* event) {
  if (redelivering_) return false;
  if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
  const auto* key = static_cast<QKeyEvent*>(event);
  auto flags = eventFlags(key->modifiers());
  if (!(flags & (kCGEventFlagMaskControl | kCGEventFlagMaskCommand))) return false;
  const auto keyCode = virtualKeyCode(key->key());
  // A key without a mapping, such as Control+F5, goes straight to its window and no tap sees it.
  if (!keyCode) return false;
  // Backtab shares Tab's key code, so the Shift flag is what tells the two apart for a tap. It is
  // set here even if the modifiers lack it.
  if (key->key() == Qt::Key_Backtab) flags |= kCGEventFlagMaskShift;
  auto held = std::make_shared<Held>();
  // The QPointer turns null if the receiver is destroyed while the taps are being asked.
  held->receiver = watched;
  held->event = {event->type() == QEvent::KeyPress ? kCGEventKeyDown : kCGEventKeyUp, *keyCode, flags};
  // Qt's event is valid only during this filter call, so what is delivered later has to be a copy.
  held->copy = std::make_unique<QKeyEvent>(key->type(), key->key(), key->modifiers(), key->nativeScanCode(),
                                           key->nativeVirtualKey(), key->nativeModifiers(), key->text(),
                                           key->isAutoRepeat(), key->count());
  tasks_.spawn(MainExecutor::shared(), route(alive_, this, std::move(held)));
  return true;
}

// Static, with a weak pointer beside self, because the coroutine can resume after the object is
// destroyed; alive must be checked before self is touched.
Task<void> ApplicationKeyRouting::route(std::weak_ptr<bool> alive, ApplicationKeyRouting* self,
                                        std::shared_ptr<Held> held) {
  auto system = eventTapSystem();
  Task<std::optional<CGEvent>> routing = system->route(held->event);
  const auto passed = co_await std::move(routing);
  if (!passed || alive.expired() || !held->receiver) co_return;
  self->redelivering_ = true;
  // sendEvent delivers synchronously, so the flag covers the whole delivery. Without it the filter
  // would hold the copy back again, and the event would circle without reaching the window.
  QCoreApplication::sendEvent(held->receiver, held->copy.get());
  self->redelivering_ = false;
}

}  // namespace tarvix
