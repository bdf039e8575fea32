// Rate control for the screen video from the phone's receiver reports: each new report is
// measured (ratecontrol_measure.cpp), given a verdict, and the verdict moves the phase and
// decides the rate and the pause.
#include "ratecontrol.h"

#include <algorithm>

namespace tovi {

namespace {

// A rate measured from the phone's numbers, as a whole number of kbit/s whatever they were.
int kbps(double v) {
  return static_cast<int>(std::clamp(v, 0.0, 1e9));
}

}  // namespace

RateControl::RateControl(int fullKbps, int minKbps)
    : full_(fullKbps), min_(std::min(minKbps, fullKbps)) {}

RateDecision RateControl::update(const LinkSample& sample) {
  const LinkSample s = extendSeq(sample);
  RateDecision d;
  d.capKbps = cap_;
  // Every look records our count: the counts between reports tell when each packet left.
  const uint64_t sentBefore = recordLook(s);
  if (phase_ == Phase::Start) {
    phase_ = Phase::Watching;
    lastDecrease_ = lastIncrease_ = lastDrop_ = lastSilence_ = s.at - kHoldMax;
  }
  // (Only a silence in or soon after a pause: the pause drained the link, so the phone sees
  // it. At a drop without a pause the queue of before keeps the link busy.)
  if (sent_.size() >= 3 && sent_[sent_.size() - 3].packets == s.packetsSent &&
      s.at < pausedUntil_ + kPauseMax)
    lastSilence_ = s.at;
  // An estimate that acts is this look's decision; a report that came with it is still
  // measured here, at the look that first sees it (the next one would date it late, and the
  // interval to the report after it would look short and the link fast).
  const bool estimated = fromEstimate(s, d);
  if (!newReport(s)) return d;
  decide(measure(s, sentBefore), estimated, d);
  return d;
}

Verdict RateControl::classify(const Measurement& m) const {
  // A link that delivered nothing at all while we sent, out of a pause and what follows it,
  // was cut for the moment (a slow link delivers at its rate).
  if (!m.delivering && m.sentSincePrev && !m.paused) return Verdict::Cut;
  // Loss with nothing queued is a link cut for a moment as much as one that drops what it
  // cannot carry. After an outage the first report holds the time in which nothing arrived,
  // and its rate is a fraction of what the link carries: it changes nothing and measures
  // nothing (the phone asks for a key frame for what it lost). Only the next report showing
  // loss again, the link's own, lowers the rate.
  if (m.lossOnly && !last_.lossOnly) return Verdict::FirstLoss;
  const bool bad = m.queue > kQueueHigh || (m.sincePause && m.loss > kLossHigh);
  if (!bad) {
    return m.queue >= kQueueClear || m.loss >= kLossClear ? Verdict::Unclear : Verdict::Clear;
  }
  // A step up restarts the encoder, whose first picture is a key frame: its burst queues for
  // a moment and may overflow a short queue. Soon after a step up, a queue the burst can
  // explain (what the encoder's buffer holds: half a second of the rate, a tenth in a run held
  // under the quality's rate), or some loss, counts only if the next report shows it again,
  // no smaller.
  const double burstMax = cap_ == 0 ? kBurstQueueMax : kBurstQueueMaxHeld;
  if (m.at - lastIncrease_ < kBurstGrace && lastIncrease_ > lastDecrease_ && m.queue <= burstMax &&
      (phase_ != Phase::BurstPending || m.queue < burstQueue_) && m.loss <= kLossHigh * 3)
    return Verdict::Burst;
  return Verdict::Congested;
}

void RateControl::enter(Verdict v, const Measurement& m) {
  const Phase next = nextPhase(phase_, v);
  if (next == Phase::Clear && phase_ != Phase::Clear) clearSince_ = m.at;
  if (v == Verdict::Burst) burstQueue_ = m.queue;
  phase_ = next;
}

void RateControl::decide(const Measurement& m, bool estimated, RateDecision& d) {
  const Verdict v = classify(m);
  if (v == Verdict::Cut) {
    // What we count as on its way is lost or comes later, and the next report tells which.
    last_.queued = false;
    enter(v, m);
    return;
  }
  last_.lossOnly = m.lossOnly;
  if (v == Verdict::FirstLoss) {
    last_.queued = m.queued;
    enter(v, m);
    return;
  }
  if (m.intervalKbps >= 0) latestKbps_ = m.intervalKbps;
  if (((m.rateSincePause && m.saysOfLink) || m.busy) && m.intervalKbps >= 0)
    deliveredKbps_ = deliveredKbps_ < 0 ? m.intervalKbps : (deliveredKbps_ + m.intervalKbps) / 2;
  last_.queued = m.queued;
  if (estimated) {
    // A queue already past what a drop pauses for is paused away with the estimate's drop.
    if (m.queue > kQueueHigh && !m.paused) pauseToDrain(m, d);
    return;
  }
  enter(v, m);
  if (v == Verdict::Congested) congested(m, d);
  if (v == Verdict::Clear) stepUp(m.at, d);
}

bool RateControl::fromEstimate(const LinkSample& s, RateDecision& d) {
  if (s.estimates == estimatesSeen_ || s.estimateKbps < 0) return false;
  estimatesSeen_ = s.estimates;
  while (!estimates_.empty() && s.at - estimates_.front().at > kEstimateWindow)
    estimates_.pop_front();
  // An estimate over a second that held a pause, our silence or a step up's burst tells of
  // us, not of the link: it does not act, nor does a drop from it count (the phone lowered
  // it for that, and comes back up from it slowly). (The first estimate in a while may be a
  // drop too.)
  const bool ours = s.at < pausedUntil_ || s.at - lastIncrease_ < kEstimateAfterStepUp ||
                    s.at - lastSilence_ < kEstimateAfterSilence;
  double highest = -1;
  bool onlyOurs = !estimates_.empty();
  for (const Estimate& e : estimates_) {
    if (e.ours) continue;
    onlyOurs = false;
    highest = std::max(highest, e.kbps);
  }
  estimates_.push_back(Estimate{s.at, s.estimateKbps, ours});
  const double sent = sentKbps();
  if (ours || onlyOurs || sent < kEstimateMinSentKbps || s.estimateKbps >= kEstimateLow * sent ||
      (highest >= 0 && s.estimateKbps > kEstimateDrop * highest))
    return false;
  if (s.at - lastDecrease_ < kEstimateSettle) return false;
  // Down to the estimate: it leaves the link room to carry off the queue (and a restart's
  // start-up sends nothing for a moment). A drop by little is not worth a restart.
  int next = std::max(min_, kbps(s.estimateKbps));
  if (next > current() * kEstimateStep) return false;
  if (stepFailed(s.at, s.estimateKbps / kEstimateShare)) next = stepBack(next, d);
  lower(s.at, next, kbps(s.estimateKbps / kEstimateShare), Cause::Estimate, d);
  phase_ = nextPhase(phase_, Verdict::EstimateLow);
  return true;
}

void RateControl::pauseToDrain(const Measurement& m, RateDecision& d) {
  // (In a pause, or just after one while its oldest packets still wait, the queue is what was
  // sent before: it makes the pause longer if there is more of it than the pause allowed for.)
  const InFlight& f = m.inFlight;
  const double drain = m.drainKbps > 0 && f.bytesNow >= kQueueBytesMin
                           ? f.bytesNow * m.arriving * 8.0 / 1000.0 / m.drainKbps
                           : m.queue;
  const auto ms = std::chrono::milliseconds(static_cast<int64_t>(
      std::min(drain - kQueueClear, std::chrono::duration<double>(kPauseMax).count()) * 1000));
  if (ms.count() > 0 && (!m.paused || m.at + ms > pausedUntil_ + kPauseSlack)) {
    d.pause = ms;
    pausedUntil_ = m.at + ms;
  }
  if (!m.paused) lastDrop_ = m.at;
}

void RateControl::congested(const Measurement& m, RateDecision& d) {
  // A drop for the phone's estimate that left the rate above what the link carries, as a busy
  // interval measures it, is corrected at once, in a pause too (the run that ends it takes
  // the lower rate): the estimate's second counted the faster link of before, and the queue
  // builds on under the rate it gave.
  const bool correctsEstimate = m.busy && lastCause_ == Cause::Estimate &&
                                m.at - lastDecrease_ < kSettle && m.linkKbps < current();
  const bool mayDecrease = correctsEstimate || (!m.inPause && m.at - lastDecrease_ >= kSettle);
  // A step up that queues a little, on a link that still delivers the rate that held before
  // it: back under that rate (the link carried it a whole hold; a link that became slower as
  // well delivers less), seamlessly and without a pause: the run being replaced goes on until
  // the new one's first picture, and the link carries off the little that waits as it goes,
  // with the share of it kBackShare leaves (a quarter of a second in about a second and a
  // half). (A pause, or stopping the run at once, would leave the phone without pictures for
  // FFmpeg's start-up, up to a second, to save a tenth or two of queue.)
  const bool backToHeld = mayDecrease && !m.paused && m.queue <= kQueueBound &&
                          m.loss <= kLossHigh && stepFailed(m.at, m.linkKbps);
  // Send nothing until what waits has gone through: for a queue past its bound, and at a drop
  // of the rate for a queue. In a pause the queue says nothing of the rate; after it, a queue
  // of before still there says the link carries less than the pause allowed for, and the rate
  // drops as well.
  const bool pauseNow = backToHeld ? false
                        : m.paused ? m.queue > kQueueBound && m.delivering
                                   : (m.queue > kQueueBound && m.at - lastDrop_ >= kSettle) ||
                                         (m.queue > kQueueHigh && mayDecrease);
  if (pauseNow) pauseToDrain(m, d);
  if (!mayDecrease) return;
  // Down by at least 30%, and below what the link delivered (lately: a link that just
  // became slower shows it first in the last interval). What the link delivered in a pause
  // says nothing of what it carries, unless a queue kept it busy.
  int next = current() * 7 / 10;
  if (m.rateSincePause || m.busy) {
    if (m.drainKbps > 0) {
      next = std::min(next, kbps(std::min(deliveredKbps_, m.drainKbps) * 0.8));
    } else if (deliveredKbps_ > 0) {
      next = std::min(next, kbps(deliveredKbps_ * 0.8));
    }
  }
  next = std::max(next, min_);
  if (backToHeld) next = stepBack(next, d);
  if (next >= current()) return;
  lower(m.at, next, m.drainKbps > 0 ? kbps(m.drainKbps) : -1, Cause::Reports, d);
}

void RateControl::stepUp(Clock::time_point at, RateDecision& d) {
  // (At or above the rate that last proved too much, the least hold says the link has grown:
  // a step past what a link carries queues more than a tenth of a second a second.)
  const bool aboveCeiling = ceiling_ > 0 && current() >= ceiling_;
  const std::chrono::milliseconds wait = aboveCeiling ? kHold : hold_;
  if (cap_ == 0 || at - clearSince_ < wait || at - lastDecrease_ < wait) return;
  if (aboveCeiling) {
    // A whole hold clear at or above the rate that last proved too much: the link has grown (a
    // limit lifted), so that rate no longer counts, nor do the failed steps before it.
    ceiling_ = carried_ = 0;
    hold_ = kHold;
  } else if (lastIncrease_ > lastDecrease_) {
    // The last step up held: the next one waits half as long again.
    hold_ = std::max(hold_ / 2, std::chrono::milliseconds(kHold));
  }
  // Up by half, but only carefully (by 15%) past 85% of what the link carried when the rate
  // last proved too much; by a quarter for the first step after the link proved to carry
  // more than it did (it may have grown by only a little).
  int next = aboveCeiling ? current() * 5 / 4 : current() * 3 / 2;
  const int careful = carried_ * 85 / 100;
  if (carried_ > 0 && next > careful) next = std::max(current() * 115 / 100, careful);
  held_ = current();
  cap_ = next >= full_ ? 0 : next;
  lastIncrease_ = at;
  clearSince_ = at;
  d.changed = true;
  d.capKbps = cap_;
}

void RateControl::lower(Clock::time_point at, int next, int carriedKbps, Cause cause,
                        RateDecision& d) {
  // A step up that had to be taken back soon: wait longer before the next one.
  if (at - lastIncrease_ < 2 * kHold) hold_ = std::min(hold_ * 2, kHoldMax);
  // What proved too much, and what the link carried then; a second drop soon after the
  // first, with no step up between (the queue of before it still there), only corrects the
  // first: what that one learnt stands, but for what the link carried, of which the lower
  // measure is the better (the phone's estimate only gets nearer the link's rate as its last
  // second fills with the queue's, and the first drop's may have counted the faster link of
  // before).
  const bool correction =
      ceiling_ > current() && lastDecrease_ >= lastIncrease_ && at - lastDecrease_ < kHold;
  if (!correction) {
    ceiling_ = current();
    carried_ = carriedKbps > 0 ? std::min(ceiling_, carriedKbps) : ceiling_;
  } else if (carriedKbps > 0 && carriedKbps < carried_) {
    carried_ = carriedKbps;
  }
  cap_ = next;
  lastDecrease_ = at;
  lastCause_ = cause;
  d.changed = true;
  d.capKbps = cap_;
}

bool RateControl::stepFailed(Clock::time_point at, double deliversKbps) const {
  return lastIncrease_ > lastDecrease_ && at - lastIncrease_ < 2 * kHold && held_ > 0 &&
         held_ < current() && deliversKbps >= held_;
}

int RateControl::stepBack(int next, RateDecision& d) const {
  d.seamless = true;
  return std::max(next, held_ * kBackShare / 100);
}

}  // namespace tovi
