// Taps within one process: owners and the routing application share this object. It serves unit tests
// (and is the system until another is installed); the one-second limit runs on `Clock::current()`.
#pragma once

#include "EventTap/EventTap.h"

#include <memory>
#include <mutex>
#include <vector>

namespace tarvix {

namespace event_tap_detail {
class TapEndpoint;
}

class LocalEventTaps final : public EventTapSystem, public std::enable_shared_from_this<LocalEventTaps> {
 public:
  static std::shared_ptr<LocalEventTaps> make();

  std::shared_ptr<EventTapPort> createTap(EventTapRequest request) override;
  Task<std::optional<CGEvent>> route(CGEvent event) override;

  /// The system disables every tap that may change events, as it does on some user input: each gets
  /// `notice` and sees no event after it. Listen-only taps (monitors) stay.
  void disableTaps(CGEventType notice = kCGEventTapDisabledByUserInput);
  /// Taps created and not invalidated.
  std::size_t tapCount() const;

 private:
  LocalEventTaps() = default;
  void remove(const event_tap_detail::TapEndpoint* endpoint);

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<event_tap_detail::TapEndpoint>> taps_;
};

}  // namespace tarvix
