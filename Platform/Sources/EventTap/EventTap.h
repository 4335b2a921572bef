// Key-event taps and global event monitors, the Core Graphics and AppKit calls our programs make, over
// a backend (`EventTapSystem`) that carries them between processes.
//
// A process that wants to see, change or swallow key events creates a tap for a set of event types;
// an application (Peers/Xcode here) routes every key event it is about to handle through every live
// tap whose mask holds the event's type, in the order the taps appeared:
//
//   auto port = CGEventTapCreate(kCGHIDEventTap, kCGHeadInsertEventTap, CGEventTapOptions::defaultTap,
//                                CGEventMaskBit(kCGEventKeyDown), callback, MainExecutor::shared());
//   // in the application:
//   Task<std::optional<CGEvent>> routing = eventTapSystem()->route(event);  // none: swallowed
//
// What a tap's callback answers: `unchanged` passes the event on to the next tap, `replaced` passes
// its replacement instead, `discarded` ends the route (the application never handles the event). A
// callback that throws answers `unchanged`. A tap that has not answered within one second (on
// `Clock::current()`) lets the event pass unchanged and is disabled: its callback then gets the
// notice `kCGEventTapDisabledByTimeout` once, and the tap sees no event after it; its owner
// invalidates it and creates a new one.
//
// A global monitor is a listen-only tap: it sees the events (flags-changed events for the modifier
// monitor) and cannot change them; routing does not wait for it.
//
// Creating a tap or a monitor needs the Accessibility trust of the process (`AXIsProcessTrusted`);
// without it nothing is created. Only taps of the application's own user are honoured.
//
// Threading: a callback runs on the executor given at creation (the main executor in our programs),
// one event at a time; `route` may be awaited on any executor.
#pragma once

#include "Concurrency/Concurrency.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tarvix {

using CGEventType = std::uint32_t;
using CGEventMask = std::uint64_t;
using CGEventFlags = std::uint64_t;
using CGEventField = std::uint32_t;

inline constexpr CGEventType kCGEventKeyDown = 10;
inline constexpr CGEventType kCGEventKeyUp = 11;
inline constexpr CGEventType kCGEventFlagsChanged = 12;
inline constexpr CGEventType kCGEventTapDisabledByTimeout = 0xFFFFFFFE;
inline constexpr CGEventType kCGEventTapDisabledByUserInput = 0xFFFFFFFF;

inline constexpr CGEventField kCGKeyboardEventKeycode = 9;

inline constexpr CGEventFlags kCGEventFlagMaskShift = 0x20000;
inline constexpr CGEventFlags kCGEventFlagMaskControl = 0x40000;
inline constexpr CGEventFlags kCGEventFlagMaskAlternate = 0x80000;
inline constexpr CGEventFlags kCGEventFlagMaskCommand = 0x100000;
inline constexpr CGEventFlags kCGEventFlagMaskHelp = 0x400000;

/// The bit of one event type in a mask; none for a type of 64 or more.
constexpr CGEventMask CGEventMaskBit(CGEventType type) {
  return type < 64 ? CGEventMask{1} << type : CGEventMask{0};
}

/// Where the tap sits and how it acts. Only the options change what a tap may do.
using CGEventTapLocation = std::uint32_t;
using CGEventTapPlacement = std::uint32_t;
inline constexpr CGEventTapLocation kCGHIDEventTap = 0;
inline constexpr CGEventTapPlacement kCGHeadInsertEventTap = 0;
enum class CGEventTapOptions : std::uint32_t { defaultTap = 0, listenOnly = 1 };

/// A keyboard event: key down, key up or flags changed (and the disabled notices a callback gets).
struct CGEvent {
  CGEventType type = kCGEventKeyDown;
  std::int64_t keyCode = 0;
  CGEventFlags flags = 0;
  bool operator==(const CGEvent&) const = default;
};

/// Field 9 (`kCGKeyboardEventKeycode`) is the key code; every other field reads 0.
std::int64_t CGEventGetIntegerValueField(const CGEvent& event, CGEventField field);
inline CGEventFlags CGEventGetFlags(const CGEvent& event) {
  return event.flags;
}

/// The tap a callback is called for (opaque; one per tap).
using CGEventTapProxy = const void*;

/// What a callback does with an event.
struct CGEventTapAnswer {
  enum class Kind : std::uint8_t { unchanged = 0, replaced = 1, discarded = 2 };
  Kind kind = Kind::unchanged;
  /// The event passed on instead, for `replaced`.
  CGEvent replacement;

  static CGEventTapAnswer unchanged() { return {}; }
  static CGEventTapAnswer discarded() { return {Kind::discarded, {}}; }
  static CGEventTapAnswer replaced(CGEvent event) { return {Kind::replaced, event}; }
};

using CGEventTapCallBack =
    std::function<CGEventTapAnswer(CGEventTapProxy proxy, CGEventType type, const CGEvent& event)>;

/// A tap while it lives (the CFMachPort of a tap). Dropping it, or `invalidate()`, removes the tap.
class EventTapPort {
 public:
  virtual ~EventTapPort() = default;
  virtual void invalidate() = 0;
  virtual bool isValid() const = 0;
};
inline void CFMachPortInvalidate(const std::shared_ptr<EventTapPort>& port) {
  if (port) port->invalidate();
}

struct EventTapRequest {
  CGEventMask mask = 0;
  CGEventTapOptions options = CGEventTapOptions::defaultTap;
  CGEventTapCallBack callback;
  ExecutorRef executor;
};

/// Carries taps between owners and applications.
class EventTapSystem {
 public:
  virtual ~EventTapSystem() = default;
  /// Creates the tap (the trust check is the caller's); none when it cannot be made.
  virtual std::shared_ptr<EventTapPort> createTap(EventTapRequest request) = 0;
  /// The application's side: the event after every live tap, none when a tap swallowed it.
  virtual Task<std::optional<CGEvent>> route(CGEvent event) = 0;
};

/// The system that the calls below use; until one is installed, an in-process one.
std::shared_ptr<EventTapSystem> eventTapSystem();
void installEventTapSystem(std::shared_ptr<EventTapSystem> system);

/// A tap for the event types of `mask` whose callback runs on `executor`. None when the process is
/// not trusted for Accessibility, or the system cannot make the tap. Location and placement are
/// accepted as the platform takes them; every tap sees the application's events in creation order.
std::shared_ptr<EventTapPort> CGEventTapCreate(CGEventTapLocation location, CGEventTapPlacement placement,
                                               CGEventTapOptions options, CGEventMask mask,
                                               CGEventTapCallBack callback, ExecutorRef executor);

// MARK: Global monitors

using NSEventMask = std::uint64_t;
using NSEventModifierFlags = std::uint64_t;
inline constexpr NSEventMask NSEventMaskFlagsChanged = 0x1000;
inline constexpr NSEventModifierFlags NSEventModifierFlagOption = 0x80000;

/// An event as a monitor sees it.
struct NSEvent {
  CGEventType type = kCGEventFlagsChanged;
  std::int64_t keyCode = 0;
  NSEventModifierFlags modifierFlags = 0;
};

/// The token of an installed monitor; `NSEventRemoveMonitor` removes it (so does dropping it).
using EventMonitorToken = std::shared_ptr<EventTapPort>;

/// Calls `handler` on the main executor for every event of `mask` that applications route. None when
/// the process is not trusted for Accessibility.
EventMonitorToken NSEventAddGlobalMonitorForEvents(NSEventMask mask,
                                                   std::function<void(const NSEvent&)> handler);
void NSEventRemoveMonitor(const EventMonitorToken& token);

}  // namespace tarvix
