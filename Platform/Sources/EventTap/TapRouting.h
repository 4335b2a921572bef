// The application's side of routing, shared by the in-process and the bus systems: every live tap
// that wants the event, in order, with the one-second limit and the disabling of a tap that missed it.
#pragma once

#include "EventTap/EventTap.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

namespace tarvix::event_tap_detail {

/// How long routing waits for a tap's answer before it passes the event and disables the tap.
inline constexpr std::chrono::seconds kAnswerLimit{1};

/// One tap as an application reaches it.
class TapEndpoint {
 public:
  TapEndpoint(CGEventMask mask, CGEventTapOptions options) : mask_(mask), options_(options) {}
  virtual ~TapEndpoint() = default;

  bool wants(CGEventType type) const { return (mask_ & CGEventMaskBit(type)) != 0; }
  bool isListenOnly() const { return options_ == CGEventTapOptions::listenOnly; }
  CGEventMask mask() const { return mask_; }
  /// Set once, when the tap missed the limit; it sees no event after it.
  bool disable() { return !disabled_.exchange(true); }
  bool isDisabled() const { return disabled_; }

  /// The tap's answer; throws OperationTimeoutError when it has not come within `kAnswerLimit`, and any other
  /// error when the tap is gone.
  virtual Task<CGEventTapAnswer> ask(CGEvent event) = 0;
  /// Hands the tap an event without waiting (listen-only taps, the disabled notice).
  virtual void tell(CGEvent event) = 0;

 private:
  CGEventMask mask_;
  CGEventTapOptions options_;
  std::atomic<bool> disabled_{false};
};

/// The event after `taps`; none when one discarded it.
Task<std::optional<CGEvent>> routeThroughTaps(std::vector<std::shared_ptr<TapEndpoint>> taps, CGEvent event);

/// The callback's answer; `unchanged` when it throws, so that no event is lost to a faulty tap.
CGEventTapAnswer answerOf(const CGEventTapCallBack& callback, CGEventTapProxy proxy, const CGEvent& event);

}  // namespace tarvix::event_tap_detail
