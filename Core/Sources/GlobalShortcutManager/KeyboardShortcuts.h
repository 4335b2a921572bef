// Named global keyboard shortcuts: each name's key combination is kept in a settings suite, and while
// a name is enabled its combination is taken from every application through a key-event tap: the
// key-down and key-up of the combination are swallowed, and the name's handlers run on the key-up.
//
// A combination is stored under the name as a dictionary {"keyCode": integer, "modifiers": integer}
// (virtual key code, and the modifier flags Shift, Control, Option and Command it needs, no others).
//
// Main thread only: the tap's callback and the handlers run on the main executor.
#pragma once

#include "EventTap/EventTap.h"
#include "Foundation/UserDefaults.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvix {

struct KeyboardShortcut {
  std::int64_t keyCode = 0;
  CGEventFlags modifiers = 0;
  bool operator==(const KeyboardShortcut&) const = default;
};

class KeyboardShortcuts {
 public:
  /// The flags a combination is made of; others (Caps Lock, the numeric pad) do not matter.
  static constexpr CGEventFlags kModifierMask =
      kCGEventFlagMaskShift | kCGEventFlagMaskControl | kCGEventFlagMaskAlternate | kCGEventFlagMaskCommand;

  explicit KeyboardShortcuts(std::shared_ptr<UserDefaults> store);

  void setStore(std::shared_ptr<UserDefaults> store);
  /// None when nothing, or nothing of the form above, is stored under the name.
  std::optional<KeyboardShortcut> shortcut(const std::string& name) const;
  void setShortcut(const KeyboardShortcut& shortcut, const std::string& name);

  void enable(const std::vector<std::string>& names);
  void disable(const std::vector<std::string>& names);
  bool isEnabled(const std::string& name) const { return enabled_.contains(name); }
  void onKeyUp(const std::string& name, std::function<void()> handler);

  /// Whether the tap is in place (an enabled name, and a trusted process).
  bool isListening() const { return port_ != nullptr; }

 private:
  void updateTap();
  CGEventTapAnswer handle(const CGEvent& event);

  std::shared_ptr<UserDefaults> store_;
  std::set<std::string> enabled_;
  std::map<std::string, std::vector<std::function<void()>>> keyUpHandlers_;
  std::shared_ptr<EventTapPort> port_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tarvix
