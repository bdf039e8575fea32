// Time source, injectable so timers can be tested without waiting.
#pragma once

#include <chrono>

namespace tovi {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const { return std::chrono::steady_clock::now(); }
};

// The process-wide real clock.
inline const Clock& realClock() {
  static const Clock c;
  return c;
}

}  // namespace tovi
