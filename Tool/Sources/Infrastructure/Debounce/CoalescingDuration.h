// The durations of debouncers and throttlers: seconds as a double, turned into whole nanoseconds.
#pragma once

#include "Concurrency/Clock.h"

namespace tarvix {

/// `seconds` × 10^9, the fraction dropped. Throws std::invalid_argument for a duration that is not
/// finite, negative, or too long for the clock (2^63 nanoseconds and more).
Clock::Duration coalescingDuration(double seconds);

}  // namespace tarvix
