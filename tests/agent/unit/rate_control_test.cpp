// The video's rate for the link, from the phone's receiver reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ratecontrol.h"

namespace tovi {
namespace {

using std::chrono::milliseconds;

// A link seen through reports once a second: the phone receives `deliveredKbps` worth of our
// 1200-byte packets, with a round trip and a loss fraction.
struct Link {
  Clock::time_point t{std::chrono::seconds(100)};
  uint64_t seq = 1000, sent = 1000, stamp = 1;

  LinkSample report(double deliveredKbps, double rtt, double lost = 0,
                    milliseconds step = milliseconds(1000)) {
    t += step;
    const auto packets = static_cast<uint64_t>(deliveredKbps * 1000 / 8 / 1200 *
                                               std::chrono::duration<double>(step).count());
    seq += packets;
    sent += packets;
    LinkSample s;
    s.at = t;
    s.haveReport = true;
    s.rttSeconds = rtt;
    s.fractionLost = lost;
    s.highestSeq = seq;
    s.reportStamp = ++stamp;
    s.packetsSent = sent;
    s.octetsSent = sent * 1200;
    return s;
  }
};

TEST(RateControl, AQueueBuildingUpLowersTheRateBelowWhatTheLinkDeliversAndDropsToAKeyFrame) {
  RateControl rc(8000);
  Link link;
  // A clear start, then the round trip grows by half a second each second: 8 Mbit/s into a
  // link of 4.
  EXPECT_FALSE(rc.update(link.report(4000, 0.002)).changed);
  EXPECT_FALSE(rc.update(link.report(4000, 0.100)).changed);
  const LinkSample third = link.report(4000, 0.600);
  RateDecision d = rc.update(third);
  EXPECT_TRUE(d.changed);
  EXPECT_TRUE(d.dropUntilKey);
  EXPECT_GE(d.capKbps, 2800);
  EXPECT_LE(d.capKbps, 3200);  // below what was delivered
  const int first = d.capKbps;
  // The same report seen again changes nothing.
  EXPECT_FALSE(rc.update(third).changed);
  // Still queued a second later: too soon for another step or another drop.
  d = rc.update(link.report(3000, 0.700));
  EXPECT_FALSE(d.changed);
  EXPECT_FALSE(d.dropUntilKey);
  // Two seconds after the step the queue still grows: down again by at least 30%.
  d = rc.update(link.report(1000, 0.800));
  EXPECT_TRUE(d.changed);
  EXPECT_LE(d.capKbps, first * 7 / 10);
  EXPECT_TRUE(d.dropUntilKey);
}

TEST(RateControl, LossLowersTheRateDownToTheFloor) {
  RateControl rc(3000, 300);
  Link link;
  std::vector<int> caps;
  for (int i = 0; i < 30; ++i) {
    RateDecision d = rc.update(link.report(200, 0.002, 0.5));
    EXPECT_FALSE(d.dropUntilKey);  // loss alone queues nothing
    if (d.changed) caps.push_back(d.capKbps);
  }
  ASSERT_FALSE(caps.empty());
  for (size_t i = 1; i < caps.size(); ++i) EXPECT_LT(caps[i], caps[i - 1]);
  EXPECT_EQ(caps.back(), 300);
}

TEST(RateControl, AClearLinkBringsTheRateBackStepByStepAndAFailedStepWaitsLonger) {
  RateControl rc(8000);
  Link link;
  rc.update(link.report(4000, 0.010));
  ASSERT_TRUE(rc.update(link.report(2000, 0.400)).changed);
  const int low = rc.capKbps();
  // Clear reports: no step before the hold time, then up by half each hold, then no cap.
  std::vector<std::pair<int, int>> steps;  // (second, cap)
  for (int sec = 1; sec <= 40 && rc.capKbps() != 0; ++sec) {
    RateDecision d = rc.update(link.report(rc.capKbps() == 0 ? 8000 : rc.capKbps(), 0.010));
    if (d.changed) steps.push_back({sec, d.capKbps});
  }
  ASSERT_GE(steps.size(), 2u);
  EXPECT_GE(steps[0].first, 5);
  EXPECT_EQ(steps[0].second, low * 3 / 2);
  EXPECT_EQ(steps.back().second, 0);  // back to the quality's own rate
  // Past 85% of the rate that proved too much, by 15% at a time.
  for (size_t i = 1; i + 1 < steps.size(); ++i) {
    if (steps[i - 1].second >= 8000 * 85 / 100) {
      EXPECT_EQ(steps[i].second, steps[i - 1].second * 115 / 100);
    } else {
      EXPECT_LE(steps[i].second, std::max(steps[i - 1].second * 115 / 100, 8000 * 85 / 100));
    }
  }
  for (size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].first - steps[i - 1].first, 5);

  // A step up taken back at once: the next step up waits twice as long.
  ASSERT_TRUE(rc.update(link.report(3000, 0.400)).changed);
  const int capped = rc.capKbps();
  int waited = 0;
  for (int sec = 1; sec <= 30; ++sec) {
    if (rc.update(link.report(capped, 0.010)).changed) {
      waited = sec;
      break;
    }
  }
  ASSERT_TRUE(rc.update(link.report(3000, 0.500)).changed);  // the step up failed
  int waitedAgain = 0;
  for (int sec = 1; sec <= 60; ++sec) {
    if (rc.update(link.report(rc.capKbps(), 0.010)).changed) {
      waitedAgain = sec;
      break;
    }
  }
  EXPECT_GT(waited, 0);
  EXPECT_GE(waitedAgain, 2 * waited - 1);
}

// A link of linkKbps behind a deep queue, seen through a report each second: what is sent
// beyond the link's rate waits in the queue and shows in the round trip.
struct QueuedLink {
  Link link;
  double queueSeconds = 0;

  LinkSample second(int sendKbps, int linkKbps) {
    queueSeconds =
        std::max(0.0, queueSeconds + static_cast<double>(sendKbps - linkKbps) / linkKbps);
    return link.report(std::min(sendKbps, linkKbps), 0.010 + queueSeconds);
  }
};

TEST(RateControl, ALimitLiftedAfterLongProbingBringsTheFullRateBackWithinNinetySeconds) {
  // Table: how long the link was limited, and to what.
  struct Case {
    int limitKbps;
    int limitedSeconds;
  };
  for (const Case c :
       {Case{4000, 60}, Case{1000, 60}, Case{1000, 300}, Case{500, 76}, Case{2000, 150}}) {
    SCOPED_TRACE(c.limitKbps);
    SCOPED_TRACE(c.limitedSeconds);
    RateControl rc(8000);
    QueuedLink q;
    bool capped = false;
    for (int sec = 0; sec < c.limitedSeconds; ++sec) {
      rc.update(q.second(rc.capKbps() == 0 ? 8000 : rc.capKbps(), c.limitKbps));
      capped = capped || rc.capKbps() != 0;
    }
    ASSERT_TRUE(capped);
    // The limit lifted: the queue drains at once, the rate climbs back to the quality's own.
    int back = -1;
    for (int sec = 1; sec <= 200 && back < 0; ++sec) {
      rc.update(q.second(rc.capKbps() == 0 ? 8000 : rc.capKbps(), 100000));
      if (rc.capKbps() == 0) back = sec;
    }
    EXPECT_GT(back, 0);
    EXPECT_LE(back, 90);
  }
}

TEST(RateControl, NothingHappensWithoutReports) {
  RateControl rc(8000);
  LinkSample s;
  s.at = Clock::time_point(std::chrono::seconds(5));
  s.packetsSent = 100000;
  EXPECT_FALSE(rc.update(s).changed);
  EXPECT_EQ(rc.capKbps(), 0);
}

}  // namespace
}  // namespace tovi
