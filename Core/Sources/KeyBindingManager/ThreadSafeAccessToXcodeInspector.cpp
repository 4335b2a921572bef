/*
 * Copies two published inspector values into plain flags and passes hook-disabled notifications on
 * to a function. Both flags start false and change only when a subscription delivers on the main
 * executor.
 */
#include "KeyBindingManager/ThreadSafeAccessToXcodeInspector.h"

#include "CGEventOverride/CGEventHook.h"
#include "Concurrency/Concurrency.h"
#include "Logger/Logger.h"
#include "NotificationCenter/NotificationCenter.h"
#include "Telemetry/Tracker.h"
#include "XcodeInspector/XcodeInspector.h"

namespace tarvix {

const std::shared_ptr<ThreadSafeAccessToXcodeInspector>& ThreadSafeAccessToXcodeInspector::shared() {
  // A function-local static is initialised once even under concurrent first calls, so the returned
  // reference stays valid.
  static const auto shared = make(XcodeInspector::shared(), [] {
    Logger::service().debug("TabToAcceptSuggestion: hookIsDisabledNotification");
    Tracker::shared().addEvent("TarvixError", std::nullopt, "hookIsDisabledNotification", std::nullopt);
  });
  return shared;
}

std::shared_ptr<ThreadSafeAccessToXcodeInspector> ThreadSafeAccessToXcodeInspector::make(
    std::shared_ptr<XcodeInspector> inspector, std::function<void()> hookDisabled) {
  auto access = std::shared_ptr<ThreadSafeAccessToXcodeInspector>(new ThreadSafeAccessToXcodeInspector());
  // The object holds its own subscriptions, so strong captures in their closures would keep it
  // alive for ever.
  std::weak_ptr<ThreadSafeAccessToXcodeInspector> weak = access;
  const auto main = MainExecutor::shared();
  if (inspector) {
    access->cancellable_.push_back(inspector->activeXcode().subscribe(main, [weak](const auto& xcode) {
      if (auto self = weak.lock()) self->hasActiveXcode = xcode != nullptr;
    }));
    access->cancellable_.push_back(inspector->focusedEditor().subscribe(main, [weak](const auto& editor) {
      if (auto self = weak.lock()) self->hasFocusedEditor = editor != nullptr;
    }));
  }
  // Registered even without an inspector, and it captures only the function, so it needs nothing
  // from the object.
  access->cancellable_.push_back(NotificationCenter::defaultCenter().addObserver(
      kHookIsDisabledNotification, main, [hookDisabled = std::move(hookDisabled)](const Notification&) {
        if (hookDisabled) hookDisabled();
      }));
  return access;
}

}  // namespace tarvix
