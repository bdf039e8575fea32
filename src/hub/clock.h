// The hub's names for time: the clock interface both programs share (injectable, so every
// timer and limit is tested without waiting) and the durations the hub counts in.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/clock.h"

namespace hub {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Monotonic time for deadlines and rate windows (now), seconds since the Unix epoch for
// credentials and stored records (unixSeconds).
using Time = tovi::Clock;

inline const Time& realTime() {
  return tovi::realClock();
}

}  // namespace hub
