// A clock for tests: stands still until advanced, readable from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/clock.h"

namespace tovi_test {

class FakeClock : public tovi::Clock {
 public:
  time_point now() const override { return time_point(std::chrono::nanoseconds(t_.load())); }
  void advance(std::chrono::nanoseconds d) { t_ += d.count(); }

 private:
  std::atomic<int64_t> t_{int64_t{1} << 40};
};

}  // namespace tovi_test
