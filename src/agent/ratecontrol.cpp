// Rate control for the screen video from the phone's receiver reports.
#include "ratecontrol.h"

#include <algorithm>

namespace tovi {

namespace {

// A rate measured from the phone's numbers, as a whole number of kbit/s whatever they were.
int kbps(double v) {
  return static_cast<int>(std::clamp(v, 0.0, 1e9));
}

// Our packets' mean size so far (a usual one before the first).
double meanPacketBytes(const LinkSample& s) {
  return s.packetsSent > 0 ? static_cast<double>(s.octetsSent) / static_cast<double>(s.packetsSent)
                           : 1200.0;
}

}  // namespace

RateControl::RateControl(int fullKbps, int minKbps)
    : full_(fullKbps), min_(std::min(minKbps, fullKbps)) {}

RateControl::InFlight RateControl::inFlight(const LinkSample& s, uint64_t sentBefore) {
  InFlight f;
  // Our count when this report was first seen is at least what had been sent when the phone
  // wrote it, so the phone's highest number minus that count is at most the true offset.
  const int64_t lower = static_cast<int64_t>(s.highestSeq) - static_cast<int64_t>(s.packetsSent);
  if (!haveOffset_ || lower > offset_) offset_ = lower;
  haveOffset_ = true;
  // Our count for the newest packet the phone has (at least the true one).
  const int64_t received = static_cast<int64_t>(s.highestSeq) - offset_;
  const double meanBytes = meanPacketBytes(s);
  f.bytesNow =
      static_cast<double>(std::max<int64_t>(0, static_cast<int64_t>(s.packetsSent) - received)) *
      meanBytes;
  if (static_cast<int64_t>(sentBefore) <= received || sent_.size() < 2) return f;
  f.bytes = static_cast<double>(static_cast<int64_t>(sentBefore) - received) * meanBytes;
  // The report came after the look before this one; the first packet missing had left by the
  // first look whose count includes it.
  const Clock::time_point reportAfter = sent_[sent_.size() - 2].at;
  Clock::time_point leftBy = sent_.front().at;
  for (const Look& l : sent_) {
    if (static_cast<int64_t>(l.packets) > received) {
      leftBy = l.at;
      break;
    }
  }
  f.age = std::max(0.0, std::chrono::duration<double>(reportAfter - leftBy).count());
  return f;
}

double RateControl::sentKbps() const {
  // Up to the look before this one (the phone's last second ended before this look), from
  // the latest look most of a second before that.
  if (sent_.size() < 3) return -1;
  const Look& end = sent_[sent_.size() - 2];
  for (size_t i = sent_.size() - 2; i-- > 0;) {
    const double seconds = std::chrono::duration<double>(end.at - sent_[i].at).count();
    if (seconds < 0.9) continue;
    if (end.octets < sent_[i].octets) return -1;
    return static_cast<double>(end.octets - sent_[i].octets) * 8.0 / 1000.0 / seconds;
  }
  return -1;
}

void RateControl::lower(Clock::time_point at, int next, int carriedKbps, RateDecision& d) {
  // A step up that had to be taken back soon: wait longer before the next one.
  if (at - lastIncrease_ < 2 * kHold) hold_ = std::min(hold_ * 2, kHoldMax);
  // What proved too much, and what the link carried then; a second drop soon after the
  // first, with no step up between (the queue of before it still there), only corrects the
  // first: what that one learnt stands, but for what the link carried, of which the lower
  // measure is the better (the phone's estimate only gets nearer the link's rate as its last
  // second fills with the queue's, and the first drop's may have counted the faster link of
  // before).
  afterReset_ = false;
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
  droppedForEstimate_ = false;
  clear_ = false;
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
  lower(s.at, next, kbps(s.estimateKbps / kEstimateShare), d);
  droppedForEstimate_ = true;
  return true;
}

RateDecision RateControl::update(const LinkSample& sample) {
  // The phone's highest sequence number, extended here from its low 16 bits: some phones
  // report the 16-bit number alone, without the count of its wraps.
  LinkSample s = sample;
  if (s.haveReport) {
    const auto low = static_cast<uint16_t>(s.highestSeq & 0xFFFF);
    if (!haveSeq_) {
      seqExt_ = (int64_t{1} << 32) + low;
      haveSeq_ = true;
    } else {
      seqExt_ += static_cast<int16_t>(static_cast<uint16_t>(low - static_cast<uint16_t>(seqExt_)));
    }
    s.highestSeq = static_cast<uint64_t>(seqExt_);
  }
  RateDecision d;
  d.capKbps = cap_;
  // Every look records our count; the last ten seconds are enough to date any packet that
  // matters.
  if (!sent_.empty() && s.at < sent_.back().at) sent_.clear();
  const uint64_t sentBefore = sent_.empty() ? s.packetsSent : sent_.back().packets;
  sent_.push_back(Look{s.at, s.packetsSent, s.octetsSent});
  while (sent_.size() > 2 && s.at - sent_.front().at > std::chrono::seconds(10)) sent_.pop_front();
  if (!started_) {
    started_ = true;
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
  if (!s.haveReport) return d;
  // Only a new report says something new.
  if (havePrev_ && s.reportStamp == prev_.reportStamp && s.highestSeq == prev_.highestSeq) return d;

  // Whether this report's interval began after the last pause: one that holds a pause tells
  // what the link delivered while we sent nothing, and the losses of before it.
  const bool sincePause = !havePrev_ || prev_.at >= pausedUntil_;
  // What the link delivered between two reports: the packets the phone received, at our mean
  // packet size. Only an interval that began a while after the last pause says what the link
  // carries: in a pause, and after it until what we send again reaches the phone (the run
  // after it starting up, its first picture), the link waits for us.
  const bool rateSincePause = !havePrev_ || prev_.at >= pausedUntil_ + kAfterPause;
  double intervalKbps = -1;
  // Whether the link carried more than we sent in it (our counts at the looks that first saw
  // the two reports): what waited on the path went down, and the link may have waited for us
  // once it had gone.
  bool drained = false;
  if (havePrev_ && s.highestSeq >= prev_.highestSeq && s.at > prev_.at) {
    drained = s.packetsSent < prev_.packetsSent ||
              s.packetsSent - prev_.packetsSent < s.highestSeq - prev_.highestSeq;
    const double seconds = std::chrono::duration<double>(s.at - prev_.at).count();
    intervalKbps = static_cast<double>(s.highestSeq - prev_.highestSeq) * (1.0 - s.fractionLost) *
                   meanPacketBytes(s) * 8.0 / 1000.0 / seconds;
  }
  // Whether the link delivered anything since the last report: in a pause, a link that
  // delivers nothing has nothing left to carry (what we count as on its way was lost).
  const bool delivering = !havePrev_ || s.highestSeq > prev_.highestSeq;
  const bool sentSincePrev = havePrev_ && s.packetsSent > prev_.packetsSent;
  prev_ = s;
  havePrev_ = true;

  // Queueing on the path.
  double rttQueue = 0;
  if (s.rttSeconds >= 0) {
    if (baseRtt_ < 0 || s.rttSeconds < baseRtt_) baseRtt_ = s.rttSeconds;
    rttQueue = s.rttSeconds - baseRtt_;
  }
  const InFlight f = inFlight(s, sentBefore);
  // After a pause the round trip still tells of the queue that was: the sender reports it
  // echoes waited in it. Until the pause has shown in the reports, only the counts tell.
  const bool rttStale =
      s.at <
      pausedUntil_ + std::chrono::milliseconds(static_cast<int>(std::min(rttQueue, 10.0) * 1000));
  // What was on its way when the phone reported, at the rate the link delivered since its
  // last report: the delay a packet sent then met (without a rate yet, how long the oldest of
  // it had been on its way). The counts speak once a few reports have pinned the phone's
  // numbering to ours, of more than a few packets (fewer are within what they can tell), and
  // only of a queue older than a look: what left just before the report may still be in the
  // phone's hands, not in a queue (a phone busy decoding reports late).
  if (reports_ < 3) ++reports_;
  const bool queued = reports_ >= 3 && f.age > 0 && f.bytes >= kQueueBytesMin;
  // In a pause, or just after one while its oldest packets still wait.
  const bool inPause = s.at < pausedUntil_;
  const bool paused =
      inPause || (f.age > 0 && f.age >= std::chrono::duration<double>(s.at - pausedUntil_).count());
  // A link that delivered nothing at all while we sent, out of a pause and what follows it,
  // was cut for the moment (a slow link delivers at its rate): what we count as on its way
  // is lost or comes later, and the next report tells which.
  if (!delivering && sentSincePrev && !paused) {
    wasQueued_ = false;
    clear_ = false;
    return d;
  }
  // Loss with nothing queued (by the time the oldest of what is on its way has waited, and by
  // the round trip: the rate of an interval with loss is no measure) is a link cut for a
  // moment as much as one that drops what it cannot carry. After an outage the first report
  // holds the time in which nothing arrived, and its rate is a fraction of what the link
  // carries: it changes nothing and measures nothing (the phone asks for a key frame for what
  // it lost). Only the next report showing loss again, the link's own, lowers the rate.
  const bool lossOnly = sincePause && s.fractionLost > kLossHigh &&
                        (!queued || f.age < kQueueClear) && (rttStale || rttQueue < kQueueClear);
  const bool lossFirst = lossOnly && !lossSeen_;
  lossSeen_ = lossOnly;
  if (lossFirst) {
    wasQueued_ = queued;
    clear_ = false;
    return d;
  }
  if (intervalKbps >= 0) latestKbps_ = intervalKbps;
  const double linkKbps = latestKbps_ > 0 ? std::max(latestKbps_, static_cast<double>(min_)) : -1;
  double counted = 0;
  // Of what is counted as on its way, the share the phone reports lost never arrives.
  const double arriving = 1.0 - std::clamp(s.fractionLost, 0.0, 1.0);
  if (queued) counted = linkKbps < 0 ? f.age : f.bytes * arriving * 8.0 / 1000.0 / linkKbps;
  const double queue = std::max(counted, rttStale ? 0.0 : rttQueue);
  // The last interval's rate is the link's own only if the queue was there all along; the
  // first report that shows a queue also counts time before it, when the link kept up. One
  // that drained what waited, with no queue by the counts at either end, says only that the
  // link carries at least what we sent (a restart's start-up, a still screen send less).
  const bool saysOfLink = queued || wasQueued_ || !drained;
  const double drainKbps =
      linkKbps < 0 || !saysOfLink ? -1 : (wasQueued_ ? linkKbps : linkKbps * 0.75);
  // An interval with a queue at both ends kept the link busy all along, in a pause or not:
  // what it delivered is what the link carries.
  const bool busy = queued && wasQueued_ && linkKbps > 0;
  if (((rateSincePause && saysOfLink) || busy) && intervalKbps >= 0)
    deliveredKbps_ = deliveredKbps_ < 0 ? intervalKbps : (deliveredKbps_ + intervalKbps) / 2;
  wasQueued_ = queued;

  // (In a pause, or just after one while its oldest packets still wait, the queue is what was
  // sent before: it makes the pause longer if there is more of it than the pause allowed for.
  // In the pause it says nothing of the rate; after it, a queue of before still there says
  // the link carries less than the pause allowed for, and the rate drops as well.)
  // Send nothing until all sent so far has gone through the link.
  const auto pauseToDrain = [&] {
    const double drain = drainKbps > 0 && f.bytesNow >= kQueueBytesMin
                             ? f.bytesNow * arriving * 8.0 / 1000.0 / drainKbps
                             : queue;
    const auto ms = std::chrono::milliseconds(static_cast<int64_t>(
        std::min(drain - kQueueClear, std::chrono::duration<double>(kPauseMax).count()) * 1000));
    if (ms.count() > 0 && (!paused || s.at + ms > pausedUntil_ + kPauseSlack)) {
      d.pause = ms;
      pausedUntil_ = s.at + ms;
    }
    if (!paused) lastDrop_ = s.at;
  };
  if (estimated) {
    // A queue already past what a drop pauses for is paused away with the estimate's drop.
    if (queue > kQueueHigh && !paused) pauseToDrain();
    return d;
  }

  // A step up restarts the encoder, whose first picture is a key frame: its burst queues for
  // a moment and may overflow a short queue. Soon after a step up, a queue the burst can
  // explain (what the encoder's buffer holds: half a second of the rate, a tenth in a run held
  // under the quality's rate), or some loss, counts only if the next report shows it again,
  // no smaller.
  const bool bad = queue > kQueueHigh || (sincePause && s.fractionLost > kLossHigh);
  const double burstMax = cap_ == 0 ? kBurstQueueMax : kBurstQueueMaxHeld;
  if (bad && s.at - lastIncrease_ < kBurstGrace && lastIncrease_ > lastDecrease_ &&
      queue <= burstMax && (!suspect_ || queue < suspectQueue_) &&
      s.fractionLost <= kLossHigh * 3) {
    suspect_ = !suspect_;
    suspectQueue_ = queue;
    clear_ = false;
    return d;
  }
  suspect_ = false;

  // A drop for the phone's estimate that left the rate above what the link carries, as a busy
  // interval measures it, is corrected at once, in a pause too (the run that ends it takes
  // the lower rate): the estimate's second counted the faster link of before, and the queue
  // builds on under the rate it gave.
  const bool correctsEstimate =
      bad && busy && droppedForEstimate_ && s.at - lastDecrease_ < kSettle && linkKbps < current();
  const bool mayDecrease = correctsEstimate || (!inPause && s.at - lastDecrease_ >= kSettle);
  // A step up that queues a little, on a link that still delivers the rate that held before
  // it: back under that rate (the link carried it a whole hold; a link that became slower as
  // well delivers less), seamlessly and without a pause: the run being replaced goes on until
  // the new one's first picture, and the link carries off the little that waits as it goes,
  // with the share of it kBackShare leaves (a quarter of a second in about a second and a
  // half). (A pause, or stopping the run at once, would leave the phone without pictures for
  // FFmpeg's start-up, up to a second, to save a tenth or two of queue.)
  const bool backToHeld = bad && mayDecrease && !paused && queue <= kQueueBound &&
                          s.fractionLost <= kLossHigh && stepFailed(s.at, linkKbps);
  // Send nothing until what waits has gone through: for a queue past its bound, and at a drop
  // of the rate for a queue.
  const bool pauseNow = backToHeld ? false
                        : paused   ? queue > kQueueBound && delivering
                                   : (queue > kQueueBound && s.at - lastDrop_ >= kSettle) ||
                                       (queue > kQueueHigh && mayDecrease);
  if (pauseNow) pauseToDrain();
  if (bad) {
    clear_ = false;
    if (!mayDecrease) return d;
    // Down by at least 30%, and below what the link delivered (lately: a link that just
    // became slower shows it first in the last interval).
    int next = current() * 7 / 10;
    if (!rateSincePause && !busy) {
      // (What the link delivered in a pause says nothing of what it carries, unless a queue
      // kept it busy.)
    } else if (drainKbps > 0) {
      next = std::min(next, kbps(std::min(deliveredKbps_, drainKbps) * 0.8));
    } else if (deliveredKbps_ > 0) {
      next = std::min(next, kbps(deliveredKbps_ * 0.8));
    }
    next = std::max(next, min_);
    if (backToHeld) next = stepBack(next, d);
    if (next >= current()) return d;
    lower(s.at, next, drainKbps > 0 ? kbps(drainKbps) : -1, d);
    return d;
  }
  if (queue >= kQueueClear || s.fractionLost >= kLossClear) {
    clear_ = false;
    return d;
  }
  if (!clear_) {
    clear_ = true;
    clearSince_ = s.at;
  }
  // (At or above the rate that last proved too much, the least hold says the link has grown:
  // a step past what a link carries queues more than a tenth of a second a second.)
  const bool aboveCeiling = ceiling_ > 0 && current() >= ceiling_;
  const std::chrono::milliseconds wait = aboveCeiling ? kHold : hold_;
  if (cap_ != 0 && s.at - clearSince_ >= wait && s.at - lastDecrease_ >= wait) {
    if (aboveCeiling) {
      // A whole hold clear at or above the rate that last proved too much: the link has grown (a
      // limit lifted), so that rate no longer counts, nor do the failed steps before it.
      ceiling_ = carried_ = 0;
      hold_ = kHold;
      afterReset_ = true;
    } else if (lastIncrease_ > lastDecrease_) {
      // The last step up held: the next one waits half as long again.
      hold_ = std::max(hold_ / 2, std::chrono::milliseconds(kHold));
    }
    // Up by half, but only carefully (by 15%) past 85% of what the link carried when the
    // rate last proved too much.
    // (By a quarter for the first step after the link proved to carry more than it did: it
    // may have grown by only a little.)
    int next = afterReset_ ? current() * 5 / 4 : current() * 3 / 2;
    afterReset_ = false;
    const int careful = carried_ * 85 / 100;
    if (carried_ > 0 && next > careful) next = std::max(current() * 115 / 100, careful);
    held_ = current();
    cap_ = next >= full_ ? 0 : next;
    lastIncrease_ = s.at;
    clearSince_ = s.at;
    d.changed = true;
    d.capKbps = cap_;
  }
  return d;
}

}  // namespace tovi
