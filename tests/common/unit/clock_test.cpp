// The clock interface both programs share.
#include "common/clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "clock.h"

namespace {

TEST(Clock, TheRealClockCountsUnixSecondsAndNeverGoesBack) {
  const tovi::Clock& c = tovi::realClock();
  const auto before = static_cast<int64_t>(std::time(nullptr));
  const int64_t s = c.unixSeconds();
  const auto after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_GE(s, before);
  EXPECT_LE(s, after);
  const auto t0 = c.now();
  const auto t1 = c.now();
  EXPECT_LE(t0, t1);
}

// A clock a test sets: both programs' timers read it through the one interface.
class SetClock : public tovi::Clock {
 public:
  time_point t{};
  int64_t unix = 0;
  time_point now() const override { return t; }
  int64_t unixSeconds() const override { return unix; }
};

TEST(Clock, TheHubsTimeIsTheSharedInterface) {
  SetClock fake;
  fake.t = tovi::Clock::time_point(std::chrono::seconds(42));
  fake.unix = 1735689600;
  const hub::Time& time = fake;
  EXPECT_EQ(time.now(), hub::TimePoint(std::chrono::seconds(42)));
  EXPECT_EQ(time.unixSeconds(), 1735689600);
  EXPECT_EQ(&hub::realTime(), &tovi::realClock());
}

}  // namespace
