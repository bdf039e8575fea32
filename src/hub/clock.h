// Time sources of the hub, injectable so every timer and limit is tested without waiting.
#pragma once

#include <chrono>
#include <cstdint>

namespace hub {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class Time {
 public:
  virtual ~Time() = default;
  // Monotonic time for deadlines and rate windows.
  virtual TimePoint now() const { return Clock::now(); }
  // Seconds since the Unix epoch, for credentials and stored records.
  virtual int64_t unixSeconds() const {
    return std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

inline const Time& realTime() {
  static const Time t;
  return t;
}

}  // namespace hub
