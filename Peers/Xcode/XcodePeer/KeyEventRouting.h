// The stand-in's key events on their way to the editor: each key down, key up and modifier change
// goes through the event taps of other processes first (Platform/Sources/EventTap), and only what they
// let through reaches the document. Presses come from the script ("key Tab", "key Option-Tab",
// "key Option-down", "key Control-Command-Y") and from a person typing in the window.
//
// Main thread only.
#pragma once

#include "Bus/Connection.h"
#include "Concurrency/Concurrency.h"
#include "EventTap/EventTap.h"

#include <QKeyEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::xcode {

/// One line's key: a stroke (key down, then key up) with the modifiers named before it, or the press
/// or release of a modifier alone.
struct KeyPress {
  enum class Kind { stroke, modifierDown, modifierUp };
  Kind kind = Kind::stroke;
  std::int64_t keyCode = 0;
  /// The modifiers the stroke is made with; for a modifier alone, its own flag.
  CGEventFlags flags = 0;
};

/// "Tab", "Escape", "Return", "Space", a letter, with "Shift-", "Control-", "Option-", "Command-"
/// before it; or "<modifier>-down" and "<modifier>-up". Throws std::invalid_argument for anything else.
KeyPress parseKeyPress(std::string_view text);

/// The press as a person names it: "Tab", "Option-Tab", "Control-Command-Y".
std::string keyPressName(const CGEvent& keyDown);

/// Installs the bus's taps as the process's event-tap system and waits until the present ones are known.
Task<void> routeKeyEventsOverBus(std::shared_ptr<bus::Connection> connection);

class KeyEventRouting final : public QObject {
 public:
  /// `handle` gets every key-down that the taps let through (the replacement, when a tap replaced it).
  explicit KeyEventRouting(std::function<void(const CGEvent& keyDown)> handle);

  /// Routes the press; whether its key-down (or its modifier change) got through.
  Task<bool> press(KeyPress press);
  /// Routes the window's Tab and Esc keys, those pressed with Control or Command, and its modifier
  /// changes; a key the taps let through goes on to the widget as it came.
  void routeKeysOf(QWidget* editor);

  /// The last key-down that a tap swallowed, until a key-down gets through or it is forgotten: what
  /// the application that took the key may go on to do through the menus.
  const std::optional<CGEvent>& swallowedKeyDown() const { return swallowed_; }
  void forgetSwallowedKey() { swallowed_.reset(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  static Task<bool> route(CGEvent event);
  static Task<void> routeWidgetKey(std::weak_ptr<bool> alive, KeyEventRouting* self, QPointer<QWidget> widget,
                                   CGEvent event, std::shared_ptr<QKeyEvent> copy);

  void noteKeyDown(const CGEvent& keyDown, bool passed);

  std::function<void(const CGEvent&)> handle_;
  std::optional<CGEvent> swallowed_;
  CGEventFlags heldModifiers_ = 0;
  bool redelivering_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  TaskSet tasks_;
};

}  // namespace tarvix::xcode
