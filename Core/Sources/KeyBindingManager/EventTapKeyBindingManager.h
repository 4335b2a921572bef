// `service::EventTapKeyBindingManager`: while Xcode is frontmost and the focused file has a suggestion, Tab
// accepts it and Esc dismisses it, and the key never reaches Xcode; in every other situation both
// keys pass through. Holding Option expands the suggestion, releasing it collapses it. Its
// `TabToAcceptSuggestion` owns a key-down `CGEventHook` and the global monitor of modifier changes.
//
// The tap follows the frontmost application and the settings "AcceptSuggestionWithTab" and
// "DismissSuggestionWithEsc"; after `stopForExit()` nothing installs it again.
//
// Threading: everything but the loop over the application stream runs on the main executor (the
// tap's callback, the monitor's handler, the settings observer, each application change); the loop
// hands each change to the main executor in arrival order. `start()` and `stopForExit()` are called
// on the main executor.
#pragma once

#include "ActiveApplicationMonitor/ActiveApplicationMonitor.h"
#include "CGEventOverride/CGEventHook.h"
#include "CGEventOverride/KeyboardCode.h"
#include "EventTap/EventTap.h"
#include "Foundation/UserDefaults.h"
#include "KeyBindingManager/ThreadSafeAccessToXcodeInspector.h"
#include "Preferences/UserDefaultsObserver.h"
#include "Service/ServiceComponents.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvix::service {

/// Where the key bindings look; an unset member takes the process's own.
struct KeyBindingEnvironment {
  std::shared_ptr<ThreadSafeAccessToXcodeInspector> inspectorAccess;
  /// The document of the focused window of the most recently active Xcode, read now.
  std::function<std::optional<std::filesystem::path>()> liveDocumentURL;
  std::shared_ptr<ActiveApplicationMonitor> applicationMonitor;
  std::shared_ptr<UserDefaults> defaults;
  /// Debug lines (`Logger::service()`).
  std::function<void(const std::string& line)> log;
};

class TabToAcceptSuggestion final : public std::enable_shared_from_this<TabToAcceptSuggestion> {
 public:
  /// The key under which the key handling is registered with the hook.
  struct ObservationKey {
    bool operator==(const ObservationKey&) const = default;
  };

  static std::shared_ptr<TabToAcceptSuggestion> make(tarvix::KeyBindingManager::Callbacks callbacks,
                                                     KeyBindingEnvironment environment = {});

  void start();
  void stopForExit();

  /// (may accept, why not) for Tab, and for Esc; the tables of the key handling.
  std::pair<bool, std::optional<std::string>> acceptCheck(const CGEvent& event) const;
  std::pair<bool, std::optional<std::string>> dismissCheck(const CGEvent& event) const;

  const std::shared_ptr<CGEventHookType>& hook() const { return hook_; }
  bool hasModifierMonitor() const { return modifierEventMonitor_ != nullptr; }
  bool isStoppedForExit() const { return stoppedForExit_; }

 private:
  TabToAcceptSuggestion(tarvix::KeyBindingManager::Callbacks callbacks, KeyBindingEnvironment environment);
  CGEventTapAnswer handleKey(const CGEvent& event);
  std::pair<bool, std::optional<std::string>> check(const CGEvent& event, bool settingOn,
                                                    const char* offMessage,
                                                    std::initializer_list<CGEventFlags> refusingFlags) const;
  bool acceptWithTab() const;
  bool dismissWithEsc() const;
  void applicationChanged();
  void settingsChanged();
  void activateIfNeeded();
  void removeModifierMonitor();
  static Task<void> followApplications(std::weak_ptr<TabToAcceptSuggestion> weak,
                                       ActiveApplicationMonitor::InfoStream stream);

  std::shared_ptr<CGEventHookType> hook_;
  KeyBindingEnvironment environment_;
  tarvix::KeyBindingManager::Callbacks callbacks_;
  EventMonitorToken modifierEventMonitor_;
  std::unique_ptr<UserDefaultsObserver> userDefaultsObserver_;
  bool stoppedForExit_ = false;
};

class EventTapKeyBindingManager final : public tarvix::KeyBindingManager {
 public:
  explicit EventTapKeyBindingManager(Callbacks callbacks, KeyBindingEnvironment environment = {})
      : tabToAcceptSuggestion_(TabToAcceptSuggestion::make(std::move(callbacks), std::move(environment))) {}

  void start() override { tabToAcceptSuggestion_->start(); }
  void stopForExit() override { tabToAcceptSuggestion_->stopForExit(); }
  const std::shared_ptr<TabToAcceptSuggestion>& tabToAcceptSuggestion() const {
    return tabToAcceptSuggestion_;
  }

 private:
  std::shared_ptr<TabToAcceptSuggestion> tabToAcceptSuggestion_;
};

}  // namespace tarvix::service

template <>
struct std::hash<tarvix::service::TabToAcceptSuggestion::ObservationKey> {
  std::size_t operator()(const tarvix::service::TabToAcceptSuggestion::ObservationKey&) const { return 0; }
};
