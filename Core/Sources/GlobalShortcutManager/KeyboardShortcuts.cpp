/*
 * Maps named shortcuts to stored key combinations and listens for them through one event tap
 * shared by the enabled names. enable() and disable() edit the set of names and then let
 * updateTap() create or drop the tap; its callback passes key events to handle(). Combinations are
 * read from the store for each event, so a changed one takes effect without a new tap.
 */
#include "GlobalShortcutManager/KeyboardShortcuts.h"

#include "Concurrency/Concurrency.h"
#include "Concurrency/ExecutorCheck.h"

namespace tarvix {

namespace {

constexpr char kKeyCode[] = "keyCode";
constexpr char kModifiers[] = "modifiers";

std::optional<std::int64_t> integerIn(const PropertyList& dictionary, const char* key) {
  const auto* entry = dictionary.find(key);
  const auto* number = entry ? entry->get<std::int64_t>() : nullptr;
  if (!number) return std::nullopt;
  return *number;
}

}  // namespace

KeyboardShortcuts::KeyboardShortcuts(std::shared_ptr<UserDefaults> store) : store_(std::move(store)) {}

void KeyboardShortcuts::setStore(std::shared_ptr<UserDefaults> store) {
  store_ = std::move(store);
}

std::optional<KeyboardShortcut> KeyboardShortcuts::shortcut(const std::string& name) const {
  if (!store_) return std::nullopt;
  const auto stored = store_->object(name);
  if (!stored) return std::nullopt;
  const auto keyCode = integerIn(*stored, kKeyCode);
  const auto modifiers = integerIn(*stored, kModifiers);
  // Both integers must be present, and a negative modifier value is refused before the cast to
  // flags. Bits outside the mask are dropped, since handle() compares against masked event flags.
  if (!keyCode || !modifiers || *modifiers < 0) return std::nullopt;
  return KeyboardShortcut{*keyCode, static_cast<CGEventFlags>(*modifiers) & kModifierMask};
}

void KeyboardShortcuts::setShortcut(const KeyboardShortcut& shortcut, const std::string& name) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  if (!store_) return;
  store_->set(name, PropertyListDictionary{
                        {kKeyCode, PropertyList(shortcut.keyCode)},
                        {kModifiers, PropertyList(static_cast<std::int64_t>(shortcut.modifiers))}});
}

void KeyboardShortcuts::enable(const std::vector<std::string>& names) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  // The names form a set, so enabling one again adds nothing, but updateTap() still gets another
  // chance to create the tap.
  enabled_.insert(names.begin(), names.end());
  updateTap();
}

void KeyboardShortcuts::disable(const std::vector<std::string>& names) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  for (const auto& name : names) enabled_.erase(name);
  updateTap();
}

void KeyboardShortcuts::onKeyUp(const std::string& name, std::function<void()> handler) {
  TARVIX_CHECK_ON_MAIN_EXECUTOR();
  keyUpHandlers_[name].push_back(std::move(handler));
}

// The tap lives only while a name is enabled, so that a disabled combination reaches the frontmost
// application untouched. A tap that could not be made (no trust yet) is tried again at the next enable.
void KeyboardShortcuts::updateTap() {
  if (enabled_.empty()) {
    CFMachPortInvalidate(port_);
    port_.reset();
    return;
  }
  if (port_ && port_->isValid()) return;
  std::weak_ptr<bool> alive = alive_;
  port_ = CGEventTapCreate(
      kCGHIDEventTap, kCGHeadInsertEventTap, CGEventTapOptions::defaultTap,
      CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp),
      [this, alive](CGEventTapProxy, CGEventType, const CGEvent& event) {
        // The callback holds a raw this, so the token is tested first: once the object and its
        // alive_ are gone, events pass through unchanged.
        if (alive.expired()) return CGEventTapAnswer::unchanged();
        return handle(event);
      },
      MainExecutor::shared());
}

CGEventTapAnswer KeyboardShortcuts::handle(const CGEvent& event) {
  std::vector<std::function<void()>> handlers;
  bool matched = false;
  for (const auto& name : enabled_) {
    const auto combination = shortcut(name);
    if (!combination || combination->keyCode != event.keyCode) continue;
    // Control, Command and Caps Lock match a Control-Command combination because the mask removes
    // Caps Lock; adding Shift does not match.
    if ((event.flags & kModifierMask) != combination->modifiers) continue;
    matched = true;
    if (event.type != kCGEventKeyUp) continue;
    if (auto found = keyUpHandlers_.find(name); found != keyUpHandlers_.end()) {
      handlers.insert(handlers.end(), found->second.begin(), found->second.end());
    }
  }
  // Handlers run from a copy after the loop, so one that calls disable() or onKeyUp() cannot
  // invalidate the iteration over enabled_ or the handler list.
  for (const auto& handler : handlers) handler();
  return matched ? CGEventTapAnswer::discarded() : CGEventTapAnswer::unchanged();
}

}  // namespace tarvix
