/*
 * Routes the C-style tap and monitor calls to one process-wide backend, which is built in-process
 * on first use if none has been installed. A tap request goes through the trust check and then to
 * the backend's createTap. A global monitor is the same request with the listen-only option and a
 * callback that adapts the event for its handler. The mutex guards the backend pointer and not the
 * work done on the backend.
 */
#include "EventTap/EventTap.h"

#include "Accessibility/AXTrust.h"
#include "EventTap/LocalEventTaps.h"

#include <mutex>

namespace tarvix {

namespace {

std::mutex systemMutex;

// Hold systemMutex for as long as the returned reference is in use.
std::shared_ptr<EventTapSystem>& installedSystem() {
  static std::shared_ptr<EventTapSystem> system;
  return system;
}

}  // namespace

std::shared_ptr<EventTapSystem> eventTapSystem() {
  std::lock_guard lock(systemMutex);
  auto& system = installedSystem();
  if (!system) system = LocalEventTaps::make();
  return system;
}

void installEventTapSystem(std::shared_ptr<EventTapSystem> system) {
  // Installing null makes the next eventTapSystem() call build a new in-process system.
  std::lock_guard lock(systemMutex);
  installedSystem() = std::move(system);
}

std::int64_t CGEventGetIntegerValueField(const CGEvent& event, CGEventField field) {
  return field == kCGKeyboardEventKeycode ? event.keyCode : 0;
}

std::shared_ptr<EventTapPort> CGEventTapCreate(CGEventTapLocation, CGEventTapPlacement,
                                               CGEventTapOptions options, CGEventMask mask,
                                               CGEventTapCallBack callback, ExecutorRef executor) {
  if (!AXIsProcessTrusted()) return nullptr;
  return eventTapSystem()->createTap({mask, options, std::move(callback), std::move(executor)});
}

EventMonitorToken NSEventAddGlobalMonitorForEvents(NSEventMask mask,
                                                   std::function<void(const NSEvent&)> handler) {
  auto callback = [handler = std::move(handler)](CGEventTapProxy, CGEventType type, const CGEvent& event) {
    // The disabled notices have types far above 63, so this test keeps them from the handler.
    if (type < 64 && handler) handler(NSEvent{type, event.keyCode, event.flags});
    return CGEventTapAnswer::unchanged();
  };
  return CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, CGEventTapOptions::listenOnly, mask,
                          std::move(callback), MainExecutor::shared());
}

void NSEventRemoveMonitor(const EventMonitorToken& token) {
  CFMachPortInvalidate(token);
}

}  // namespace tarvix
