// The time source of both programs, injectable so every timer, deadline and rate window is
// tested with a fake clock instead of by waiting.
#pragma once

#include <chrono>
#include <cstdint>

namespace tovi {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic time for deadlines, timers and rate windows.
  virtual time_point now() const { return std::chrono::steady_clock::now(); }
  // Seconds since the Unix epoch, for credentials and stored records.
  virtual int64_t unixSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

// The process-wide real clock.
inline const Clock& realClock() {
  static const Clock c;
  return c;
}

}  // namespace tovi
