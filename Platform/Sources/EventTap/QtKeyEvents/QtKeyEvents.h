// Qt's key events in the terms of the event taps: the virtual key code of a Qt key, the event flags of
// Qt's modifiers (Meta plays Command, Alt plays Option), and `ApplicationKeyRouting`, which routes the
// key events of a program's own windows through the taps before the windows see them, as the system
// does for every application: a shortcut that a tap takes works while one of our windows is focused.
//
// Routing waits for the taps' owners, so a routed event is held back and delivered again, as it came,
// once the taps let it through. Only the keys pressed with Control or Command are routed (the ones a
// system-wide shortcut is made of); plain typing is left alone so that it keeps its order and pace.
//
// Main thread only.
#pragma once

#include "Concurrency/Concurrency.h"
#include "EventTap/EventTap.h"

#include <QObject>
#include <Qt>

#include <cstdint>
#include <memory>
#include <optional>

namespace tarvix {

/// The virtual key code of the ANSI letter key (A to Z, either case); none for another character.
std::optional<std::int64_t> letterKeyCode(char letter);
/// Tab (and Backtab), Escape, Return, Space and the letters; none for another key.
std::optional<std::int64_t> virtualKeyCode(int qtKey);
CGEventFlags eventFlags(Qt::KeyboardModifiers modifiers);

/// A modifier key alone: its own flag and its virtual key code.
struct ModifierKey {
  CGEventFlags flag = 0;
  std::int64_t keyCode = 0;
};
/// Shift, Control, Alt (Option) and Meta (Command); none for another key.
std::optional<ModifierKey> modifierKey(int qtKey);

class ApplicationKeyRouting final : public QObject {
 public:
  /// Watches every key event of the application (an event filter on it) until destroyed.
  ApplicationKeyRouting();
  ~ApplicationKeyRouting() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Held;
  static Task<void> route(std::weak_ptr<bool> alive, ApplicationKeyRouting* self, std::shared_ptr<Held> held);

  bool redelivering_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  TaskSet tasks_;
};

}  // namespace tarvix
