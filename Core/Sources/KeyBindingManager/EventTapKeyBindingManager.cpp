/*
 * Turns Tab and Esc key-downs into accepting or dismissing a suggestion, and Option changes into
 * expanding or collapsing it. make() registers handleKey() with the hook; start() then follows the
 * application stream and the settings, and either source installs the hook and the modifier
 * monitor through activateIfNeeded() or takes both down together. Each Tab or Esc is judged afresh
 * by check() from the settings, modifier flags, editor state and callbacks of that moment. The
 * long-lived sources capture weak pointers, so none of them keeps the object alive.
 */
#include "KeyBindingManager/EventTapKeyBindingManager.h"

#include "Logger/Logger.h"
#include "Preferences/UserDefaultsStore.h"
#include "XcodeInspector/XcodeInspector.h"

namespace tarvix::service {

namespace {

constexpr char kLogPrefix[] = "TabToAcceptSuggestion: ";

// Fills only the members left unset, so a caller can replace one source and keep the process's own
// for the others. The document stays a function because it has to be read anew for each key.
KeyBindingEnvironment completed(KeyBindingEnvironment environment) {
  if (!environment.inspectorAccess) environment.inspectorAccess = ThreadSafeAccessToXcodeInspector::shared();
  if (!environment.liveDocumentURL) {
    environment.liveDocumentURL = [] { return XcodeInspector::shared()->liveDocumentURL(); };
  }
  if (!environment.applicationMonitor) environment.applicationMonitor = ActiveApplicationMonitor::shared();
  if (!environment.defaults) environment.defaults = sharedUserDefaults();
  if (!environment.log) environment.log = [](const std::string& line) { Logger::service().debug(line); };
  return environment;
}

}  // namespace

// Built in two steps because a constructor has no weak pointer to its own object yet: the key
// handler can be registered only once the shared pointer exists.
std::shared_ptr<TabToAcceptSuggestion> TabToAcceptSuggestion::make(
    tarvix::KeyBindingManager::Callbacks callbacks, KeyBindingEnvironment environment) {
  auto made = std::shared_ptr<TabToAcceptSuggestion>(
      new TabToAcceptSuggestion(std::move(callbacks), completed(std::move(environment))));
  // The object owns the hook and the hook keeps this closure, so a strong capture would be a cycle
  // that never frees either.
  std::weak_ptr<TabToAcceptSuggestion> weak = made;
  made->hook_->addManipulation({{kCGEventKeyDown},
                                [weak](CGEventTapProxy, CGEventType, const CGEvent& event) {
                                  auto self = weak.lock();
                                  if (!self) return CGEventTapAnswer::unchanged();
                                  return self->handleKey(event);
                                }},
                               ManipulationKey::of(ObservationKey()));
  return made;
}

TabToAcceptSuggestion::TabToAcceptSuggestion(tarvix::KeyBindingManager::Callbacks callbacks,
                                             KeyBindingEnvironment environment)
    : environment_(std::move(environment)), callbacks_(std::move(callbacks)) {
  // The hook's message closure takes a copy of the log function rather than `this`, so it does not
  // depend on this object's lifetime.
  auto log = environment_.log;
  hook_ = CGEventHook::make({kCGEventKeyDown}, kCGHIDEventTap, kCGHeadInsertEventTap,
                            CGEventTapOptions::defaultTap,
                            [log](const std::string& message) { log(kLogPrefix + message); });
  // Has no handler until start() sets one, so a settings change before that does nothing here.
  userDefaultsObserver_ = std::make_unique<UserDefaultsObserver>(
      environment_.defaults, std::vector<std::string>{"AcceptSuggestionWithTab", "DismissSuggestionWithEsc"},
      MainExecutor::shared());
}

bool TabToAcceptSuggestion::acceptWithTab() const {
  return value(*environment_.defaults, &UserDefaultPreferenceKeys::acceptSuggestionWithTab);
}

bool TabToAcceptSuggestion::dismissWithEsc() const {
  return value(*environment_.defaults, &UserDefaultPreferenceKeys::dismissSuggestionWithEsc);
}

// The second value is a reason for the log; nullopt refuses silently. The tests run from cheap to
// costly: the document is read only after the setting, the flags and both mirrored editor facts
// have passed, and shouldAccept has the last word.
std::pair<bool, std::optional<std::string>> TabToAcceptSuggestion::check(
    const CGEvent& event, bool settingOn, const char* offMessage,
    std::initializer_list<CGEventFlags> refusingFlags) const {
  if (!settingOn) return {false, offMessage};
  const auto flags = CGEventGetFlags(event);
  for (const auto flag : refusingFlags) {
    // Shift+Tab, for example, ends here as {false, nullopt}: it passes through and logs nothing,
    // since such combinations are ordinary typing.
    if (flags & flag) return {false, std::nullopt};
  }
  if (!environment_.inspectorAccess->hasActiveXcode) return {false, "No active Xcode"};
  if (!environment_.inspectorAccess->hasFocusedEditor) return {false, "No focused editor"};
  const auto document = environment_.liveDocumentURL();
  if (!document) return {false, "No active document"};
  if (!callbacks_.shouldAccept) return {false, std::nullopt};
  return callbacks_.shouldAccept(*document);
}

// Option does not refuse Tab: with Option held the expanded suggestion is accepted whole.
std::pair<bool, std::optional<std::string>> TabToAcceptSuggestion::acceptCheck(const CGEvent& event) const {
  return check(
      event, acceptWithTab(), "Tab accept suggestion feature off",
      {kCGEventFlagMaskHelp, kCGEventFlagMaskShift, kCGEventFlagMaskControl, kCGEventFlagMaskCommand});
}

// Unlike Tab, Esc is refused with Option held as well, so only a bare Esc dismisses.
std::pair<bool, std::optional<std::string>> TabToAcceptSuggestion::dismissCheck(const CGEvent& event) const {
  return check(event, dismissWithEsc(), "Esc dismiss suggestion feature off",
               {kCGEventFlagMaskShift, kCGEventFlagMaskControl, kCGEventFlagMaskAlternate,
                kCGEventFlagMaskCommand, kCGEventFlagMaskHelp});
}

// Must answer for each key-down the tap sees: keys other than Tab and Esc leave before any check
// or logging, and a refused key goes on unchanged.
CGEventTapAnswer TabToAcceptSuggestion::handleKey(const CGEvent& event) {
  const auto keyCode = CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode);
  const bool escape = keyCode == rawValue(KeyboardCode::escape);
  if (!escape && keyCode != rawValue(KeyboardCode::tab)) return CGEventTapAnswer::unchanged();
  const auto [ok, message] = escape ? dismissCheck(event) : acceptCheck(event);
  // A reason can come with either answer, since shouldAccept may give one when it agrees. With the
  // Tab setting off the line reads "TabToAcceptSuggestion: not accepting due to: Tab accept
  // suggestion feature off".
  if (message) {
    environment_.log(std::string(kLogPrefix) + (ok ? "" : "not") +
                     (escape ? " dismissing due to: " : " accepting due to: ") + *message);
  }
  if (!ok) return CGEventTapAnswer::unchanged();
  if (escape) {
    if (callbacks_.dismiss) callbacks_.dismiss();
    environment_.log(std::string(kLogPrefix) + "Dismiss suggestion");
  } else {
    if (callbacks_.accept) callbacks_.accept();
    environment_.log(std::string(kLogPrefix) + "Accepted suggestion");
  }
  // Swallowed even when the accept or dismiss callback is unset: the decision was made by the
  // check, not by the callback.
  return CGEventTapAnswer::discarded();
}

// Needs an object owned by a shared pointer, as make() returns; otherwise weak_from_this() is
// empty and neither source would reach it.
void TabToAcceptSuggestion::start() {
  spawn(sharedPool(),
        followApplications(weak_from_this(), environment_.applicationMonitor->createInfoStream()));
  std::weak_ptr<TabToAcceptSuggestion> weak = weak_from_this();
  userDefaultsObserver_->setOnChange([weak] {
    if (auto self = weak.lock()) self->settingsChanged();
  });
}

// Static and given a weak pointer, so a loop suspended on the stream does not keep the object
// alive. It ends with the stream, or at the first element after the object is gone.
Task<void> TabToAcceptSuggestion::followApplications(std::weak_ptr<TabToAcceptSuggestion> weak,
                                                     ActiveApplicationMonitor::InfoStream stream) {
  for (;;) {
    auto element = co_await stream.next();
    if (!element) co_return;
    if (weak.expired()) co_return;
    // The element itself is not used: the change reads the monitor's frontmost Xcode on the main thread.
    MainExecutor::shared()->post([weak] {
      // Locked again because the object can go away between the test in the loop and this call on
      // the main executor.
      if (auto self = weak.lock()) self->applicationChanged();
    });
  }
}

// Without an active Xcode both go down together, so Tab, Esc and Option are no longer watched in
// other applications.
void TabToAcceptSuggestion::applicationChanged() {
  if (environment_.applicationMonitor->activeXcode()) {
    activateIfNeeded();
    return;
  }
  hook_->deactivate();
  removeModifierMonitor();
}

// One enabled setting is enough to keep the hook; check() then refuses the key whose setting is
// off.
void TabToAcceptSuggestion::settingsChanged() {
  if (acceptWithTab() || dismissWithEsc()) {
    activateIfNeeded();
    return;
  }
  hook_->deactivate();
  removeModifierMonitor();
}

// Runs again on each application or settings change, so it has to be repeatable. The exit flag is
// tested first and overrides both.
void TabToAcceptSuggestion::activateIfNeeded() {
  if (stoppedForExit_) return;
  if (!acceptWithTab() && !dismissWithEsc()) return;
  hook_->activate();  // a failed activation recovers by itself
  // Drops the monitor of an earlier activation; without this, repeated calls would register one
  // after another and each Option press would call expand several times.
  removeModifierMonitor();
  std::weak_ptr<TabToAcceptSuggestion> weak = weak_from_this();
  modifierEventMonitor_ =
      NSEventAddGlobalMonitorForEvents(NSEventMaskFlagsChanged, [weak](const NSEvent& event) {
        auto self = weak.lock();
        if (!self) return;
        // Decided by the flags after the change, not by which key moved: pressing Shift alone also
        // arrives here without Option and runs collapse, so that callback must tolerate repeats.
        const auto& callback = (event.modifierFlags & NSEventModifierFlagOption) ? self->callbacks_.expand
                                                                                 : self->callbacks_.collapse;
        if (callback) callback();
      });
}

// Harmless when there is no monitor; resetting the token makes hasModifierMonitor() false and the
// next call a no-op.
void TabToAcceptSuggestion::removeModifierMonitor() {
  if (!modifierEventMonitor_) return;
  NSEventRemoveMonitor(modifierEventMonitor_);
  modifierEventMonitor_.reset();
}

// The flag is set for good: an application or settings change already queued still runs, but
// returns at the top of activateIfNeeded().
void TabToAcceptSuggestion::stopForExit() {
  stoppedForExit_ = true;
  hook_->deactivate();
  removeModifierMonitor();
}

}  // namespace tarvix::service
