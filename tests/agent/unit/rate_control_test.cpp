// The video's rate for the link, from the phone's receiver reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "ratecontrol.h"

namespace tovi {
namespace {

using std::chrono::milliseconds;

// A link seen through reports once a second: we send `sentKbps` (by default what is
// delivered) and the phone receives `deliveredKbps` worth of our 1200-byte packets, with a
// round trip and a loss fraction. The sender looks at its counts before each report too.
struct Link {
  Clock::time_point t{std::chrono::seconds(100)};
  uint64_t seq = 1000, sent = 0, stamp = 1;
  LinkSample last{};

  static uint64_t packets(double kbps, milliseconds step) {
    return static_cast<uint64_t>(kbps * 1000 / 8 / 1200 *
                                 std::chrono::duration<double>(step).count());
  }

  // A look between reports: our counts have moved on, the report is the last.
  LinkSample look(double sentKbps, milliseconds after) {
    LinkSample s = last;
    s.at = t + after;
    s.packetsSent = sent + packets(sentKbps, after);
    s.octetsSent = s.packetsSent * 1200;
    return s;
  }

  LinkSample report(double deliveredKbps, double rtt, double lost = 0,
                    milliseconds step = milliseconds(1000), double sentKbps = -1) {
    t += step;
    seq += packets(deliveredKbps, step);
    sent += packets(sentKbps < 0 ? deliveredKbps : sentKbps, step);
    LinkSample s;
    s.at = t;
    s.haveReport = true;
    s.rttSeconds = rtt;
    s.fractionLost = lost;
    s.highestSeq = seq;
    s.reportStamp = ++stamp;
    s.packetsSent = sent;
    s.octetsSent = sent * 1200;
    last = s;
    return s;
  }
};

// One second of looks, ten times a second; the decision at the report that ends it.
RateDecision second(RateControl& rc, Link& link, double deliveredKbps, double rtt,
                    double sentKbps = -1) {
  if (sentKbps < 0) sentKbps = deliveredKbps;
  for (int i = 1; i < 10; ++i) rc.update(link.look(sentKbps, milliseconds(100 * i)));
  return rc.update(link.report(deliveredKbps, rtt, 0, milliseconds(1000), sentKbps));
}

TEST(RateControl, LossWithNothingQueuedLowersTheRateOnlyWhenTheNextReportShowsItToo) {
  // Table: what the reports after ten clear seconds at the full rate show. A link cut for a
  // second (no report in it; the first after it has lost what was sent meanwhile, and its
  // rate is a fraction of the link's; or the first was written before anything new came, and
  // all sent in the outage looks on its way) keeps the rate: that report measures nothing. A link
  // that drops what it cannot carry over 4000 kbit/s (no queue) shows it in every report: the
  // second one lowers the rate under 80% of what the link delivered, not to a fraction of it.
  struct Case {
    const char* what;
    bool outage;
    bool staleFirst;                 // the first report after it has nothing new
    int policeKbps;                  // what the link lets through, the rest lost (0: all)
    int secondCapMax, secondCapMin;  // after the second report with loss (0: the full rate)
  };
  for (const Case c : {Case{"a second without the link", true, false, 0, 0, 0},
                       Case{"... and a report from before it ended", true, true, 0, 0, 0},
                       Case{"a link that drops past 4000", false, false, 4000, 3200, 2000}}) {
    SCOPED_TRACE(c.what);
    RateControl rc(8000);
    Link link;
    for (int i = 0; i < 10; ++i) second(rc, link, 8000, 0.002);
    // A second of looks and its report: the phone's highest number moves on by all we sent,
    // of which the share over what the link lets through never arrives.
    const auto report = [&](milliseconds step, double lost) {
      const double sending = rc.capKbps() == 0 ? 8000 : rc.capKbps();
      if (lost < 0) lost = c.policeKbps > 0 ? std::max(0.0, 1.0 - c.policeKbps / sending) : 0;
      for (int i = 1; i < step.count() / 100; ++i)
        rc.update(link.look(sending, milliseconds(100 * i)));
      return rc.update(link.report(sending, 0.002, lost, step, sending));
    };
    if (c.staleFirst) {
      for (int i = 1; i < 12; ++i) rc.update(link.look(8000, milliseconds(100 * i)));
      const RateDecision stale = rc.update(link.report(0, 0.002, 0, milliseconds(1200), 8000));
      EXPECT_EQ(stale.pause, milliseconds(0));
      EXPECT_FALSE(stale.changed);
      link.seq += Link::packets(8000, milliseconds(1200));  // lost: under the next highest
    }
    RateDecision d = c.outage ? report(milliseconds(1200), 0.83) : report(milliseconds(1000), -1);
    EXPECT_EQ(d.pause, milliseconds(0));
    EXPECT_EQ(rc.capKbps(), 0) << "the first report with loss and no queue changes nothing";
    d = report(milliseconds(1000), -1);
    EXPECT_EQ(d.pause, milliseconds(0));
    if (c.secondCapMax == 0) {
      EXPECT_EQ(rc.capKbps(), 0);
    } else {
      EXPECT_LE(rc.capKbps(), c.secondCapMax);
      EXPECT_GE(rc.capKbps(), c.secondCapMin);
    }
    // And it stays there: a lost second is forgotten, a dropping link is not taken for a
    // slower one.
    for (int s = 0; s < 10; ++s) report(milliseconds(1000), -1);
    if (c.secondCapMax == 0) {
      EXPECT_EQ(rc.capKbps(), 0);
    } else {
      EXPECT_GE(rc.capKbps(), c.secondCapMin);
      EXPECT_LE(rc.capKbps(), c.policeKbps * 115 / 100);
    }
  }
}

TEST(RateControl, ASharePastTheBoundOverFewPacketsIsNoLossyLink) {
  // Table: a stream at some rate, the phone reporting every 2 s, twenty clear seconds; then
  // two reports in a row with a share lost, then clear ones. A still screen (4 packets a
  // second, 8 a report) whose link is cut for a second in each of two reports in a row loses
  // half and most of them: the rate stays. Past 10% over enough packets the second report
  // lowers it: a busy screen's, or even 12 packets a second's.
  struct Case {
    const char* what;
    double kbps;  // sent and delivered (1200-byte packets)
    double lost[2];
    bool lowered;
  };
  for (const Case c : {Case{"a still screen cut twice for a second", 38.5, {0.54, 0.85}, false},
                       Case{"a still screen cut for two seconds twice", 38.5, {0.9, 0.9}, false},
                       Case{"a busy screen on a link losing a fifth", 8000, {0.2, 0.2}, true},
                       Case{"12 packets a second, half of them lost", 115.5, {0.5, 0.5}, true}}) {
    SCOPED_TRACE(c.what);
    RateControl rc(8000);
    Link link;
    const auto report = [&](double lost) {
      for (int i = 1; i < 20; ++i) rc.update(link.look(c.kbps, milliseconds(100 * i)));
      return rc.update(link.report(c.kbps, 0.002, lost, milliseconds(2000), c.kbps));
    };
    for (int i = 0; i < 10; ++i) report(0);
    ASSERT_EQ(rc.capKbps(), 0);
    RateDecision d = report(c.lost[0]);
    EXPECT_FALSE(d.changed) << "the first report with loss changes nothing";
    EXPECT_EQ(d.pause, milliseconds(0));
    d = report(c.lost[1]);
    EXPECT_EQ(d.pause, milliseconds(0));  // loss alone queues nothing
    if (c.lowered) {
      EXPECT_TRUE(d.changed);
      EXPECT_GT(rc.capKbps(), 0);
      EXPECT_LE(rc.capKbps(), 8000 * 7 / 10);
    } else {
      EXPECT_FALSE(d.changed);
      EXPECT_EQ(rc.capKbps(), 0);
      for (int i = 0; i < 5; ++i) EXPECT_FALSE(report(0).changed);
      EXPECT_EQ(rc.capKbps(), 0);
    }
  }
}

TEST(RateControl, AQueueBuildingUpLowersTheRateBelowWhatTheLinkCarriesAndPausesUntilItDrains) {
  // Table: 8 Mbit/s into a link of 4 seen first by our counts against what the phone received
  // (its round trip still short: our sender report went through before the queue), or by the
  // round trip alone.
  struct Case {
    const char* name;
    double sentKbps;
    double rtt;
    double pauseMs;  // 500 KB queued at 3/4 of the 4 Mbit/s the last interval showed, or the
                     // round trip's 0.6 s; less the 50 ms that may stay
  };
  for (const Case c : {Case{"counts", 8000, 0.002, 1283}, Case{"round trip", 4000, 0.600, 548}}) {
    SCOPED_TRACE(c.name);
    RateControl rc(8000);
    Link link;
    EXPECT_FALSE(second(rc, link, 4000, 0.002).changed);
    EXPECT_FALSE(second(rc, link, 4000, 0.002).changed);
    RateDecision d = second(rc, link, 4000, c.rtt, c.sentKbps);
    const LinkSample seen = link.last;
    EXPECT_TRUE(d.changed);
    EXPECT_NEAR(static_cast<double>(d.pause.count()), c.pauseMs, 10);
    // Below what the link carried: 80% of the 3/4 of it that the interval can vouch for.
    EXPECT_NEAR(d.capKbps, 2400, 10);
    // The same report seen again changes nothing.
    d = rc.update(seen);
    EXPECT_FALSE(d.changed);
    EXPECT_EQ(d.pause, milliseconds(0));
    // Half a second later, in the pause, the queue drains as the pause allowed for: nothing
    // more to do.
    d = rc.update(link.report(4000, 0.8, 0, milliseconds(500), 0));
    EXPECT_FALSE(d.changed);
    EXPECT_EQ(d.pause, milliseconds(0));
  }
}

TEST(RateControl,
     AReportInOrAfterAPauseMakesItLongerOnlyIfTheLinkStillCarriesMoreThanItAllowedFor) {
  // Table: when the next report comes after the pause began (planned for 1.28 s), what the
  // link delivered until then, the pause then asked for (0: none), and whether the rate drops
  // again (only once the pause is over: in it the queue says nothing of the rate).
  struct Case {
    int afterMs;
    double deliveredKbps;
    int pauseMs;
    bool down;
  };
  for (const Case c : {Case{1500, 4000, 0, false},   // drained as the pause allowed for
                       Case{500, 500, 3000, false},  // slower than allowed for: longer
                       Case{1500, 500, 3000, true},  // ... and the rate too high as well
                       Case{1500, 0, 0, true}}) {    // nothing: the rest was lost, not queued
    SCOPED_TRACE(testing::Message() << c.afterMs << " ms, " << c.deliveredKbps << " kbit/s");
    RateControl rc(8000);
    Link link;
    second(rc, link, 4000, 0.002);
    second(rc, link, 4000, 0.002);
    const RateDecision first = second(rc, link, 4000, 0.002, 8000);
    ASSERT_GT(first.pause, milliseconds(1000));
    const RateDecision d =
        rc.update(link.report(c.deliveredKbps, 0.8, 0, milliseconds(c.afterMs), 0));
    EXPECT_EQ(d.pause, milliseconds(c.pauseMs));
    EXPECT_EQ(d.changed, c.down);
    if (c.down) {
      EXPECT_LE(d.capKbps, first.capKbps * 7 / 10);
    }
  }
}

TEST(RateControl, APhoneThatReportsOnly16BitSequenceNumbersSeesNoQueueWhenTheyWrap) {
  // Table: the phone's highest sequence number as it reports it; both must read the same.
  struct Case {
    const char* name;
    uint64_t mask;
  };
  for (const Case c : {Case{"extended", ~uint64_t{0}}, Case{"16 bits", 0xFFFF}}) {
    SCOPED_TRACE(c.name);
    RateControl rc(8000);
    Link link;
    link.seq = 60000;  // the first wrap soon
    int changes = 0, pauses = 0;
    // Four minutes of a clear link at 6 Mbit/s: over 150,000 packets, two wraps and more.
    for (int sec = 0; sec < 240; ++sec) {
      for (int i = 1; i < 10; ++i) {
        LinkSample look = link.look(6000, milliseconds(100 * i));
        look.highestSeq &= c.mask;
        rc.update(look);
      }
      LinkSample r = link.report(6000, 0.002);
      r.highestSeq &= c.mask;
      const RateDecision d = rc.update(r);
      changes += d.changed;
      pauses += d.pause.count() > 0;
    }
    EXPECT_GT(link.seq, 60000u + 2 * 65536);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(rc.capKbps(), 0);
  }
}

TEST(RateControl, LossLowersTheRateDownToTheFloor) {
  RateControl rc(3000, 300);
  Link link;
  std::vector<int> caps;
  for (int i = 0; i < 30; ++i) {
    RateDecision d = rc.update(link.report(200, 0.002, 0.5));
    EXPECT_EQ(d.pause, milliseconds(0));  // loss alone queues nothing
    if (d.changed) caps.push_back(d.capKbps);
  }
  ASSERT_FALSE(caps.empty());
  for (size_t i = 1; i < caps.size(); ++i) EXPECT_LT(caps[i], caps[i - 1]);
  EXPECT_EQ(caps.back(), 300);
}

// Clear reports once a second for up to `seconds`, the link delivering what is sent (at most
// linkKbps): the steps up as (second, cap), until the cap is gone.
std::vector<std::pair<int, int>> climb(RateControl& rc, Link& link, int seconds, int linkKbps) {
  std::vector<std::pair<int, int>> steps;
  for (int sec = 1; sec <= seconds && rc.capKbps() != 0; ++sec) {
    const RateDecision d = rc.update(link.report(std::min(rc.capKbps(), linkKbps), 0.010));
    if (d.changed) steps.push_back({sec, d.capKbps});
  }
  return steps;
}

TEST(RateControl, AClearLinkBringsTheRateBackStepByStepAndAFailedStepWaitsLonger) {
  RateControl rc(8000);
  Link link;
  rc.update(link.report(4000, 0.010));
  ASSERT_TRUE(rc.update(link.report(2000, 0.400)).changed);
  const int low = rc.capKbps();
  // The interval that first showed the queue carried 2000 kbit/s, of which 3/4 counts.
  const int careful = 1500 * 85 / 100;
  // Clear reports: no step before the hold time, then up by half each hold, but by 15% once
  // past 85% of what the link carried, then no cap.
  const std::vector<std::pair<int, int>> steps = climb(rc, link, 150, 8000);
  ASSERT_GE(steps.size(), 2u);
  EXPECT_GE(steps[0].first, 5);
  EXPECT_EQ(steps.back().second, 0);  // back to the quality's own rate
  int prev = low;
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    const int expected =
        prev * 3 / 2 <= careful ? prev * 3 / 2 : std::max(prev * 115 / 100, careful);
    EXPECT_EQ(steps[i].second, expected);
    prev = steps[i].second;
  }
  EXPECT_GT(prev * 115 / 100, 8000);
  for (size_t i = 1; i < steps.size(); ++i) EXPECT_GE(steps[i].first - steps[i - 1].first, 5);

  // A step up taken back at once (a queue in two reports in a row, as once could be the new
  // run's first key frame): the next step up waits twice as long.
  ASSERT_FALSE(rc.update(link.report(3000, 0.400)).changed);
  ASSERT_TRUE(rc.update(link.report(3000, 0.450)).changed);
  const int capped = rc.capKbps();
  int waited = 0;
  for (int sec = 1; sec <= 30; ++sec) {
    if (rc.update(link.report(capped, 0.010)).changed) {
      waited = sec;
      break;
    }
  }
  // The step up failed (a run held under the quality's rate: its key frame explains less).
  ASSERT_FALSE(rc.update(link.report(3000, 0.190)).changed);
  ASSERT_TRUE(rc.update(link.report(3000, 0.200)).changed);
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

TEST(RateControl, ASecondDropSoonAfterTheFirstKeepsWhatTheFirstLearnt) {
  // 8000 into a link of about 4000: a drop, and a second one a second later while the queue
  // of before still drains. Coming back up, the steps stay careful (15%) past 85% of what
  // the link carried at the first drop: the second drop's rate is no limit that, once
  // passed, would make the link look grown (and the steps large again).
  RateControl rc(8000);
  Link link;
  rc.update(link.report(8000, 0.010));
  ASSERT_TRUE(rc.update(link.report(4000, 0.400)).changed);
  const int first = rc.capKbps();
  ASSERT_TRUE(rc.update(link.report(4000, 0.300, 0, milliseconds(1000), first)).changed);
  const int second = rc.capKbps();
  ASSERT_LT(second, first);
  // The first drop's interval carried 4000 kbit/s, of which 3/4 counts.
  const int careful = 3000 * 85 / 100;
  int prev = second;
  int steps = 0;
  for (const auto& [sec, cap] : climb(rc, link, 200, 4000)) {
    if (cap == 0) continue;
    SCOPED_TRACE(steps);
    if (prev >= careful) {
      EXPECT_EQ(cap, prev * 115 / 100);
    }
    prev = cap;
    ++steps;
  }
  EXPECT_GT(prev, careful);
  EXPECT_GE(steps, 4);
}

TEST(RateControl, AStepUpThatQueuesALittleGoesBackUnderTheRateThatHeldSeamlessly) {
  // After a drop to about 2400 and a whole hold clear, a step up (by 15%) on a link that carries a
  // little less: its queue, in two reports in a row (once could be its first key frame).
  // Table: what the link delivers then, the round trip, and whether the rate goes back under
  // the one that held (85% of it, leaving the link room to carry off the queue), at once and
  // seamlessly, with no pause.
  struct Case {
    const char* name;
    double deliveredKbps;
    double rtt;
    bool back;
  };
  for (const Case c : {Case{"a little queue", 2600, 0.200, true},
                       // Past the bound: the queue is carried off first.
                       Case{"a deep queue", 2600, 0.400, false},
                       // Less than what held: the link became slower as well.
                       Case{"a slower link", 1800, 0.200, false}}) {
    SCOPED_TRACE(c.name);
    RateControl rc(8000);
    Link link;
    rc.update(link.report(8000, 0.010));
    ASSERT_TRUE(rc.update(link.report(4000, 0.400)).changed);
    const int held = rc.capKbps();
    ASSERT_NEAR(held, 2400, 10);
    RateDecision step;
    for (int sec = 0; sec < 30 && !step.changed; ++sec)
      step = rc.update(link.report(rc.capKbps(), 0.010));
    ASSERT_NEAR(step.capKbps, 2760, 10);
    RateDecision d = rc.update(link.report(c.deliveredKbps, c.rtt));
    if (!d.changed) d = rc.update(link.report(c.deliveredKbps, c.rtt + 0.010));
    ASSERT_TRUE(d.changed);
    if (c.back) {
      EXPECT_EQ(d.capKbps, held * RateControl::kBackShare / 100);
      EXPECT_TRUE(d.seamless);
      EXPECT_EQ(d.pause, milliseconds(0));
    } else {
      EXPECT_LT(d.capKbps, held * RateControl::kBackShare / 100);
      EXPECT_FALSE(d.seamless);
      EXPECT_GT(d.pause, milliseconds(0));
    }
  }
}

TEST(RateControl, AQueueRightAfterAStepUpCountsWhenTheNextReportShowsItToo) {
  // Table: a step up to a rate still under the quality's (its run has a tenth of a second of
  // rate buffer) or to the quality's own (half a second); the queue (round trip over the
  // least) in the first report after it and in the one after; whether the rate comes down,
  // and at which of the two.
  struct Case {
    bool toFull;
    double first, second;
    int downAt;  // 0: stays up
  };
  for (const Case c : {Case{false, 0.180, 0.010, 0},  // the new run's key frame, gone at once
                       Case{false, 0.180, 0.160, 0},  // draining
                       Case{false, 0.180, 0.190, 2},  // growing: too much for the link
                       Case{false, 0.300, 0.010, 1},  // more than a held run's key frame
                       Case{true, 0.300, 0.010, 0},   // a full-rate run's key frame
                       Case{true, 0.300, 0.350, 2},   // growing
                       Case{true, 0.900, 0.010, 1}}) {
    SCOPED_TRACE(testing::Message() << c.toFull << " " << c.first << " " << c.second);
    RateControl rc(8000);
    Link link;
    rc.update(link.report(4000, 0.010));
    ASSERT_TRUE(rc.update(link.report(2000, 0.400)).changed);
    const auto rate = [&] { return rc.capKbps() == 0 ? rc.fullKbps() : rc.capKbps(); };
    // Clear reports until the step up the case is about.
    int up = -1;
    for (int sec = 0; sec < 300 && up < 0; ++sec) {
      if (rc.update(link.report(rate(), 0.010)).changed && (rc.capKbps() == 0) == c.toFull) {
        up = rate();
      }
    }
    ASSERT_GT(up, 0);
    const bool firstDown =
        rc.update(link.report(up, 0.010 + c.first, 0, milliseconds(500))).changed;
    const bool secondDown =
        rc.update(link.report(up, 0.010 + c.second, 0, milliseconds(500))).changed;
    EXPECT_EQ(firstDown, c.downAt == 1);
    EXPECT_EQ(secondDown, c.downAt == 2);
    EXPECT_EQ(rate() < up, c.downAt != 0);
  }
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

// Looks at `sentKbps` after the last report, the phone's estimates coming with them: {ms
// after the last report, estimate}. The decision at each look.
std::vector<RateDecision> estimates(RateControl& rc, Link& link, double sentKbps,
                                    const std::vector<std::pair<int, double>>& seen,
                                    uint64_t first = 1) {
  std::vector<RateDecision> out;
  uint64_t n = first;
  for (const auto& [ms, kbps] : seen) {
    LinkSample s = link.look(sentKbps, milliseconds(ms));
    s.estimates = n++;
    s.estimateKbps = kbps;
    out.push_back(rc.update(s));
  }
  return out;
}

TEST(RateControl, AnEstimateTheLinkCarriesLessThanWeSendLowersTheRateAtOnce) {
  // Table: the phone's estimate in the three clear seconds before (< 0: none) and what we sent
  // then, its next estimates (the last decides) with what we send now, and the cap (0: none).
  struct Case {
    const char* name;
    double earlierKbps, earlierSentKbps;
    std::vector<std::pair<int, double>> seen;
    double sentKbps;
    int cap;
  };
  const std::vector<Case> cases = {
      {"a queue building", 12000, 8000, {{200, 3400}}, 8000, 3400},
      {"the first estimate", -1, 8000, {{200, 3400}}, 8000, 3400},
      {"under the floor", 12000, 8000, {{200, 100}}, 8000, 300},
      // A phone that sees no queue estimates no less than 85% of what arrives.
      {"about what we send", 9000, 8000, {{200, 6800}}, 8000, 0},
      // An estimate the phone has not lowered lags behind a step up of ours.
      {"not lowered", 3000, 3000, {{200, 3000}}, 8000, 0},
      {"lowered by little", 3300, 3000, {{200, 3000}}, 8000, 0},
      {"lowered by more", 3300, 3000, {{200, 2900}}, 8000, 2900},
      // A still screen: what the phone estimates of little says nothing of the link.
      {"sending little", 700, 600, {{200, 300}}, 900, 0},
      {"sending a little more", 1200, 1100, {{200, 500}}, 1100, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RateControl rc(8000);
    Link link;
    uint64_t n = 1;
    for (int i = 0; i < 3; ++i) {
      std::vector<std::pair<int, double>> every;
      if (c.earlierKbps >= 0)
        for (int ms = 100; ms < 1000; ms += 100) every.emplace_back(ms, c.earlierKbps);
      for (const RateDecision& d : estimates(rc, link, c.earlierSentKbps, every, n))
        EXPECT_FALSE(d.changed);
      n += every.size();
      EXPECT_FALSE(rc.update(link.report(c.earlierSentKbps, 0.002)).changed);
    }
    // A second at what we send now, a report at its end.
    second(rc, link, c.sentKbps, 0.002);
    const std::vector<RateDecision> d = estimates(rc, link, c.sentKbps, c.seen, n);
    EXPECT_EQ(d.back().changed, c.cap != 0);
    EXPECT_EQ(rc.capKbps(), c.cap);
    EXPECT_EQ(d.back().pause, milliseconds(0));
  }
}

TEST(RateControl, ADropForTheReportsSoonAfterOneForAnEstimateKeepsTheLowerMeasureOfTheLink) {
  // As the link slows from 8000 to 4000, the phone's first estimate still counts the faster
  // link of before (5950: "carried" 7000); the reports after it measure the link itself.
  // Coming back up, the first step is a careful one (15%), past 85% of the lower measure, not
  // one by half towards the estimate's.
  RateControl rc(8000);
  Link link;
  for (int i = 0; i < 3; ++i) second(rc, link, 8000, 0.002);
  ASSERT_TRUE(estimates(rc, link, 8000, {{100, 9000}, {200, 5950}}).back().changed);
  ASSERT_EQ(rc.capKbps(), 5950);
  // The rest of that second, and the next ones, at 5950 into 4000.
  for (int ms = 300; ms < 1000; ms += 100) rc.update(link.look(5950, milliseconds(ms)));
  RateDecision d = rc.update(link.report(4000, 0.002, 0, milliseconds(1000), 5950));
  for (int i = 0; i < 3 && !d.changed; ++i) d = second(rc, link, 4000, 0.002, 5950);
  ASSERT_TRUE(d.changed);
  const int low = rc.capKbps();
  ASSERT_LT(low, 5950);
  const std::vector<std::pair<int, int>> steps = climb(rc, link, 60, 8000);
  ASSERT_FALSE(steps.empty());
  EXPECT_LE(steps[0].second, low * 115 / 100 + 1);
}

TEST(RateControl, AfterADropForAnEstimateALowerOneCorrectsItOnceARestartHadTime) {
  RateControl rc(8000);
  Link link;
  for (int i = 0; i < 3; ++i) second(rc, link, 8000, 0.002);
  // 8000 into a link of 2000: the phone's first estimates still count the second before.
  ASSERT_EQ(estimates(rc, link, 8000, {{100, 20000}, {200, 5000}}).back().capKbps, 5000);
  // Lower ones come: not before half a second, then to the newest.
  const std::vector<RateDecision> d =
      estimates(rc, link, 8000, {{300, 4000}, {400, 3000}, {600, 2000}, {700, 1700}, {800, 1700}});
  const std::vector<int> caps = {d[0].capKbps, d[1].capKbps, d[2].capKbps, d[3].capKbps,
                                 d[4].capKbps};
  EXPECT_EQ(caps, (std::vector<int>{5000, 5000, 5000, 1700, 1700}));
  // In a pause the estimate waits too (what we sent before it says nothing then).
  RateControl paused(8000);
  Link l2;
  second(paused, l2, 4000, 0.002);
  second(paused, l2, 4000, 0.002);
  ASSERT_GT(second(paused, l2, 4000, 0.002, 8000).pause, milliseconds(1000));
  const std::vector<RateDecision> inPause = estimates(paused, l2, 0, {{1200, 20000}, {1300, 500}});
  EXPECT_FALSE(inPause.back().changed);
}

TEST(RateControl, AnEstimateOverASecondThatHeldOurSilenceOrAStepUpsBurstChangesNothing) {
  // After a pause, the run that follows starts up: nothing arrives at the phone for a while
  // (the pause drained the link), then the run's first picture, a key frame, comes as a burst,
  // and the phone estimates a fraction of what the link carries. Only once its last second
  // holds no silence of ours does an estimate act.
  RateControl rc(8000);
  Link link;
  second(rc, link, 4000, 0.002);
  second(rc, link, 4000, 0.002);
  const RateDecision paused = second(rc, link, 4000, 0.002, 8000);
  ASSERT_TRUE(paused.changed);
  ASSERT_GT(paused.pause, milliseconds(1000));
  const int cap = rc.capKbps();
  const int silentMs = static_cast<int>(paused.pause.count()) + 600;
  for (int ms = 100; ms <= silentMs; ms += 100)
    EXPECT_FALSE(rc.update(link.look(0, milliseconds(ms))).changed);
  // Estimates that keep falling as the phone's last second empties of what came before.
  std::vector<std::pair<int, double>> seen;
  double falling = 1500;
  for (int ms = silentMs + 100; ms <= silentMs + 1000; ms += 100, falling *= 0.88)
    seen.emplace_back(ms, falling);
  for (const RateDecision& d : estimates(rc, link, cap, seen)) EXPECT_FALSE(d.changed);
  EXPECT_EQ(rc.capKbps(), cap);
  // A second and a look after the silence, the phone's estimates are the link's again; a
  // drop counts from them, not from those it lowered for us.
  const std::vector<RateDecision> after =
      estimates(rc, link, cap, {{silentMs + 1200, 1000}, {silentMs + 1300, 800}}, 20);
  EXPECT_FALSE(after[0].changed);
  EXPECT_TRUE(after[1].changed);
  EXPECT_EQ(rc.capKbps(), 800);

  // A step up: the new run's key frame makes the phone lower its estimate at once. Not for a
  // second; after that it counts.
  RateControl up(8000);
  Link l2;
  up.update(l2.report(8000, 0.010));
  ASSERT_TRUE(up.update(l2.report(4000, 0.400)).changed);
  RateDecision step;
  for (int sec = 0; sec < 30 && !step.changed; ++sec) step = second(up, l2, up.capKbps(), 0.002);
  ASSERT_TRUE(step.changed);
  const int stepped = up.capKbps();
  ASSERT_GT(stepped, 2400);
  const std::vector<RateDecision> soon = estimates(
      up, l2, stepped, {{300, stepped * 0.4}, {600, stepped * 0.35}, {900, stepped * 0.3}});
  for (const RateDecision& e : soon) EXPECT_FALSE(e.changed);
  const std::vector<RateDecision> later =
      estimates(up, l2, stepped, {{1100, stepped * 0.3}, {1200, stepped * 0.25}}, 4);
  EXPECT_FALSE(later[0].changed);
  EXPECT_TRUE(later[1].changed);
  EXPECT_EQ(up.capKbps(), static_cast<int>(stepped * 0.25));
}

TEST(RateControl, AnIntervalThatDrainedTheQueueSaysNothingOfWhatTheLinkCarries) {
  // Three clear seconds at 4000, then a report whose round trip shows a queue (our sender
  // report waited behind a key frame) over an interval in which the phone received 1600: if
  // we sent more than that, the link was the limit, and the rate drops under 80% of 3/4 of it;
  // if we sent less (a restart's start-up), the link carried off what waited and then waited
  // for us, and the rate drops only under 80% of what the link carried before.
  struct Case {
    const char* name;
    double sentKbps;
    int cap;
  };
  for (const Case c : {Case{"the link the limit", 1700, 960}, Case{"drained", 1200, 3200}}) {
    SCOPED_TRACE(c.name);
    RateControl rc(8000);
    Link link;
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(second(rc, link, 4000, 0.002).changed);
    const RateDecision d = second(rc, link, 1600, 0.220, c.sentKbps);
    EXPECT_TRUE(d.changed);
    EXPECT_NEAR(d.capKbps, c.cap, 10);
  }
}

TEST(RateControl, ReportsSoonAfterAPauseSayNothingOfWhatTheLinkCarries) {
  // A phone that reports five times a second. After a pause the link waits for what we send
  // again, so the intervals of the first half second after it deliver little and say nothing
  // of the link: a queue then drops the rate by the least step, not under 80% of that little.
  // (In the pause the queue of before keeps the link busy: what it delivers then is the
  // link's rate, under the estimate's, which it corrects.)
  RateControl rc(8000);
  Link link;
  // A fifth of a second: a look half way, the report at its end.
  const auto fifth = [&](double deliveredKbps, double rtt, double sentKbps) {
    rc.update(link.look(sentKbps, milliseconds(100)));
    return rc.update(link.report(deliveredKbps, rtt, 0, milliseconds(200), sentKbps));
  };
  for (int i = 0; i < 15; ++i) ASSERT_FALSE(fifth(8000, 0.002, 8000).changed);
  ASSERT_TRUE(estimates(rc, link, 8000, {{100, 9000}, {150, 4000}}).back().changed);
  ASSERT_EQ(rc.capKbps(), 4000);
  RateDecision paused;
  for (int i = 0; i < 5 && paused.pause == milliseconds(0); ++i) paused = fifth(3000, 0.002, 8000);
  ASSERT_GT(paused.pause, milliseconds(400));
  ASSERT_LT(paused.pause, milliseconds(3000));
  int changes = 0;
  for (auto left = paused.pause; left > milliseconds(0); left -= milliseconds(200))
    changes += fifth(3000, 0.002, 0).changed ? 1 : 0;
  EXPECT_EQ(changes, 1);
  const int corrected = rc.capKbps();
  EXPECT_LE(corrected, 2400);
  EXPECT_GE(corrected, 2000);
  // The run after the pause starts up, sending what the link then delivers; the round trip
  // tells of its first picture's burst.
  EXPECT_FALSE(fifth(1400, 0.002, 1400).changed);
  const RateDecision d = fifth(1400, 0.200, 1400);
  EXPECT_TRUE(d.changed);
  EXPECT_NEAR(d.capKbps, corrected * 7 / 10, 10);
}

TEST(RateControl, AnEstimatesDropThatLeavesTheRateAboveWhatTheLinkCarriesIsCorrectedAtOnce) {
  // A phone that reports five times a second, its estimate in the same packet as its report.
  // At a slower link's onset its estimate still counts the faster link of before (6000 on a
  // link of 4000): the next report's interval, busy with the queue all along, measures the
  // link, and the rate goes under it then, not a second later (the report that came with the
  // estimate is measured at its own look: dated a look late, that interval would look half as
  // long, the link twice as fast).
  RateControl rc(8000);
  Link link;
  const auto fifth = [&](double deliveredKbps, double sentKbps, double estimateKbps = -1) {
    rc.update(link.look(sentKbps, milliseconds(100)));
    LinkSample s = link.report(deliveredKbps, 0.002, 0, milliseconds(200), sentKbps);
    if (estimateKbps > 0) {
      s.estimates = 1;
      s.estimateKbps = estimateKbps;
    }
    return rc.update(s);
  };
  for (int i = 0; i < 15; ++i) ASSERT_FALSE(fifth(8000, 8000).changed);
  ASSERT_FALSE(fifth(4000, 8000).changed);
  ASSERT_FALSE(fifth(4000, 8000).changed);  // a queue younger than a look: not yet seen
  const RateDecision first = fifth(4000, 8000, 6000);
  ASSERT_TRUE(first.changed);
  EXPECT_EQ(first.capKbps, 6000);
  // The report that came with it shows 300 KB on the way; at 3/4 of the 4000 the last
  // interval delivered (it may have begun before the queue), paused until it has gone.
  EXPECT_NEAR(static_cast<double>(first.pause.count()), 750, 30);
  const RateDecision next = fifth(4000, 0, 6000);
  EXPECT_TRUE(next.changed);
  EXPECT_LE(next.capKbps, 3200);
  EXPECT_GE(next.capKbps, 2800);
  EXPECT_EQ(next.pause, milliseconds(0));  // the pause allowed for the queue
}

// The whole loop on a simulated path, in 1 ms steps: the sender at the rate the control allows
// (a lower rate stops the old encoder run at once and costs a start-up without pictures; a
// pause sends nothing), a link of some rate behind a FIFO queue of about 8 s, our sender
// reports twice a second through that queue, the phone's receiver reports every 0.5-1.5 s on
// an unqueued way back, the sender looking ten times a second. The latency of a screen change
// at time t is when the first packet sent after t arrives, minus t.
//
// With estimates, the phone also sends its estimate of the link (REMB) as a phone's estimator
// does: every 50 ms while the delay of what arrives keeps growing 30 ms past the least seen,
// 85% of what arrived in its last second; otherwise twice a second, up by 4% (at most half
// again what arrived), from what arrived once three seconds have.
class PathSim {
 public:
  explicit PathSim(int fullKbps, bool estimates = false)
      : rc_(fullKbps), full_(fullKbps), estimating_(estimates) {}

  // Runs for `seconds` with the link at linkKbps; latency of a change every 100 ms.
  std::vector<double> run(int linkKbps, double seconds) {
    const size_t firstPacket = sent_.size();
    const double from = now_;
    const int steps = static_cast<int>(seconds * 1000);
    for (int i = 0; i < steps; ++i) step(linkKbps);
    std::vector<double> lat;
    size_t k = firstPacket;
    for (double t = from; t < now_ - 3; t += 0.1) {
      while (k < sent_.size() && sent_[k] < t) ++k;
      if (k < arrived_.size()) lat.push_back(arrived_[k] - t);
    }
    return lat;
  }
  int cap() const { return rc_.capKbps(); }

 private:
  static constexpr double kDt = 0.001;
  static constexpr int kPacket = 1200;
  static constexpr double kStartup = 0.35;  // an encoder run's first picture

  void step(int linkKbps) {
    now_ += kDt;
    // The encoder's rate changes as decided, at the time decided.
    if (pendingAt_ >= 0 && now_ >= pendingAt_) {
      const int next = pendingCap_ == 0 ? full_ : pendingCap_;
      if (next < rate_) silentUntil_ = now_ + kStartup;
      rate_ = next;
      pendingAt_ = -1;
    }
    if (now_ >= silentUntil_ && now_ >= pausedUntil_) {
      credit_ += rate_ * 1000.0 / 8 * kDt;
      while (credit_ >= kPacket) {
        credit_ -= kPacket;
        queue_.push_back({now_, kPacket, false});
        sent_.push_back(now_);
      }
    } else {
      credit_ = 0;
    }
    if (now_ >= nextSr_) {
      queue_.push_back({now_, 60, true});
      nextSr_ += 0.5;
    }
    // The link.
    linkCredit_ += linkKbps * 1000.0 / 8 * kDt;
    while (!queue_.empty() && linkCredit_ >= queue_.front().bytes) {
      linkCredit_ -= queue_.front().bytes;
      if (queue_.front().sr) {
        srSent_ = queue_.front().sent;
        srArrived_ = now_;
      } else {
        arrived_.push_back(now_);
      }
      queue_.pop_front();
    }
    if (queue_.empty()) linkCredit_ = std::min(linkCredit_, 1500.0);
    if (estimating_ && now_ >= nextEstimate_) estimate();
    // The phone's report, seen by the sender 5 ms later.
    if (now_ >= nextRr_) {
      reports_.push_back(
          {now_ + 0.005, 7000 + arrived_.size(), srSent_ < 0 ? -1 : srArrived_ - srSent_ + 0.005});
      rrSeed_ = rrSeed_ * 1103515245 + 12345;
      nextRr_ += 0.5 + static_cast<double>((rrSeed_ >> 16) % 1000) / 1000;
    }
    if (now_ >= nextLook_) {
      nextLook_ += 0.1;
      look();
    }
  }

  void estimate() {
    nextEstimate_ = now_ + 0.05;
    if (arrived_.empty()) return;
    const double delay = arrived_.back() - sent_[arrived_.size() - 1];
    leastDelay_ = leastDelay_ < 0 ? delay : std::min(leastDelay_, delay);
    const bool growing = delay > leastDelay_ + 0.03 && delay > lastDelay_;
    lastDelay_ = delay;
    const auto from = std::lower_bound(arrived_.begin(), arrived_.end(), now_ - 1.0);
    const double arrivedKbps = static_cast<double>(arrived_.end() - from) * kPacket * 8 / 1000;
    if (growing) {
      estimateKbps_ = 0.85 * arrivedKbps;
    } else if (now_ < nextIncrease_) {
      return;
    } else if (estimateKbps_ < 0) {
      nextIncrease_ = now_ + 0.5;
      if (now_ - arrived_.front() < 3) return;
      estimateKbps_ = arrivedKbps;
    } else {
      nextIncrease_ = now_ + 0.5;
      estimateKbps_ =
          std::max(estimateKbps_, std::min(estimateKbps_ * 1.04, 1.5 * arrivedKbps + 10));
    }
    estimatesOut_.push_back({now_ + 0.005, estimateKbps_});
  }

  void look() {
    LinkSample s;
    while (!estimatesOut_.empty() && estimatesOut_.front().first <= now_) {
      s.estimateKbps = estimatesOut_.front().second;
      ++estimatesSeen_;
      estimatesOut_.pop_front();
    }
    if (estimatesSeen_ > 0 && s.estimateKbps < 0) s.estimateKbps = lastSeenEstimate_;
    lastSeenEstimate_ = s.estimateKbps;
    s.estimates = estimatesSeen_;
    s.at = Clock::time_point(std::chrono::microseconds(static_cast<int64_t>(now_ * 1e6)));
    s.packetsSent = sent_.size();
    s.octetsSent = sent_.size() * kPacket;
    while (!reports_.empty() && reports_.front().seenAt <= now_) {
      latest_ = reports_.front();
      haveReport_ = true;
      ++stamp_;
      reports_.pop_front();
    }
    s.haveReport = haveReport_;
    s.highestSeq = latest_.highest;
    s.rttSeconds = latest_.rtt;
    s.reportStamp = stamp_;
    const RateDecision d = rc_.update(s);
    if (d.pause.count() > 0) pausedUntil_ = now_ + std::chrono::duration<double>(d.pause).count();
    if (d.changed) {
      pendingCap_ = d.capKbps;
      pendingAt_ = now_ + std::max(0.0, std::chrono::duration<double>(d.pause).count() - 0.4);
    }
  }

  struct Pkt {
    double sent;
    int bytes;
    bool sr;
  };
  struct Report {
    double seenAt;
    uint64_t highest;
    double rtt;
  };
  RateControl rc_;
  int full_;
  int rate_ = full_;
  double now_ = 0, credit_ = 0, linkCredit_ = 0;
  double silentUntil_ = 0, pausedUntil_ = 0, pendingAt_ = -1;
  int pendingCap_ = 0;
  double nextSr_ = 0.25, nextRr_ = 1, nextLook_ = 0.1;
  double srSent_ = -1, srArrived_ = -1;
  uint32_t rrSeed_ = 1;
  std::deque<Pkt> queue_;
  std::deque<Report> reports_;
  Report latest_{};
  bool haveReport_ = false;
  uint64_t stamp_ = 0;
  std::vector<double> sent_, arrived_;
  bool estimating_;
  double nextEstimate_ = 0, nextIncrease_ = 0, estimateKbps_ = -1;
  double leastDelay_ = -1, lastDelay_ = 0, lastSeenEstimate_ = -1;
  uint64_t estimatesSeen_ = 0;
  std::deque<std::pair<double, double>> estimatesOut_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))];
}

double median(std::vector<double> v) {
  return percentile(std::move(v), 0.5);
}

// A minute at a link's rate: the latency under which each share of the changes stays.
struct Limit {
  int linkKbps;
  std::vector<std::pair<double, double>> under;  // {share, seconds}
};

// A fast link, a minute at each limit (each under its bounds, and no growth: the last ten
// seconds as good as a clear link, the rate still capped), then the limit lifted: the full
// rate again.
void slowerLinksThenLifted(bool estimates, const std::vector<Limit>& limits) {
  PathSim sim(8000, estimates);
  sim.run(100000, 10);
  for (const Limit& c : limits) {
    SCOPED_TRACE(c.linkKbps);
    const std::vector<double> lat = sim.run(c.linkKbps, 63);
    ASSERT_GT(lat.size(), 550u);
    for (const auto& [share, seconds] : c.under)
      EXPECT_LT(percentile(lat, share), seconds) << share;
    const std::vector<double> last(lat.end() - 100, lat.end());
    EXPECT_LT(median(last), 0.1);
    EXPECT_NE(sim.cap(), 0);
  }
  sim.run(100000, 90);
  EXPECT_EQ(sim.cap(), 0);
}

TEST(RateControl, OnASlowerLinkBehindADeepQueueLatencyStaysBounded) {
  // Table: the link's rate for a minute; the latency under which 95% of changes stay, and
  // under which all but the first seconds after the change of link stay. (A link four times
  // slower than the stream queues four seconds' worth for every second the phone's next
  // report takes: the first seconds depend on when it comes.)
  slowerLinksThenLifted(false, {{4000, {{0.95, 0.25}, {0.90, 0.25}}},
                                {1000, {{0.95, 2.0}, {0.90, 0.40}}},
                                {4000, {{0.95, 0.25}, {0.90, 0.25}}}});
}

TEST(RateControl, WithThePhonesEstimatesTheFirstSecondsOfASlowerLinkQueueLittle) {
  // As above, with a phone that sends its estimates: what a slower link queues before the
  // rate follows it is what the phone takes to see a queue building, not a receiver
  // report's interval. The latency under which 95% of changes stay, and the worst.
  // (From receiver reports alone: p95 168 ms and 163 ms, the worst 501 ms and 1.64 s.)
  slowerLinksThenLifted(true, {{4000, {{0.95, 0.1}, {1.0, 0.45}}},
                               {1000, {{0.95, 0.1}, {1.0, 0.6}}},
                               {4000, {{0.95, 0.1}, {1.0, 0.45}}}});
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
