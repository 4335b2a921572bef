// Validation and conversion of debounce and throttle durations.
#include "Debounce/CoalescingDuration.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace tarvix {

Clock::Duration coalescingDuration(double seconds) {
  constexpr double limit = 9223372036854775808.0;  // 2^63 nanoseconds: the clock's range
  double nanoseconds = seconds * 1'000'000'000.0;
  if (!std::isfinite(nanoseconds) || nanoseconds < 0 || nanoseconds >= limit) {
    throw std::invalid_argument(
        "A debounce or throttle duration must be finite, not negative and below "
        "about 292 years; got " +
        std::to_string(seconds) + " seconds.");
  }
  return Clock::Duration(static_cast<Clock::Duration::rep>(nanoseconds));
}

}  // namespace tarvix
