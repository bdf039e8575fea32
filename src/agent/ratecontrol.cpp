// Rate control for the screen video from the phone's receiver reports.
#include "ratecontrol.h"

#include <algorithm>

namespace tovi {

RateControl::RateControl(int fullKbps, int minKbps)
    : full_(fullKbps), min_(std::min(minKbps, fullKbps)) {}

RateDecision RateControl::update(const LinkSample& s) {
  RateDecision d;
  d.capKbps = cap_;
  if (!s.haveReport) return d;
  // Only a new report says something new.
  if (havePrev_ && s.reportStamp == prev_.reportStamp && s.highestSeq == prev_.highestSeq) return d;

  // What the link delivered between two reports: the packets the phone received, at our mean
  // packet size.
  if (havePrev_ && s.highestSeq >= prev_.highestSeq && s.at > prev_.at) {
    const double seconds = std::chrono::duration<double>(s.at - prev_.at).count();
    const double meanBytes =
        s.packetsSent > 0 ? static_cast<double>(s.octetsSent) / static_cast<double>(s.packetsSent)
                          : 1200.0;
    const double kbps = static_cast<double>(s.highestSeq - prev_.highestSeq) *
                        (1.0 - s.fractionLost) * meanBytes * 8.0 / 1000.0 / seconds;
    deliveredKbps_ = deliveredKbps_ < 0 ? kbps : (deliveredKbps_ + kbps) / 2;
  }
  prev_ = s;
  havePrev_ = true;
  if (!started_) {
    started_ = true;
    lastDecrease_ = lastIncrease_ = lastDrop_ = s.at - kHoldMax;
  }

  // Queueing on the path: the round trip over the least one seen.
  double queue = 0;
  if (s.rttSeconds >= 0) {
    if (baseRtt_ < 0 || s.rttSeconds < baseRtt_) baseRtt_ = s.rttSeconds;
    queue = s.rttSeconds - baseRtt_;
  }

  if (queue > kQueueBound && s.at - lastDrop_ >= kSettle) {
    d.dropUntilKey = true;
    lastDrop_ = s.at;
  }
  if (queue > kQueueHigh || s.fractionLost > kLossHigh) {
    clear_ = false;
    if (s.at - lastDecrease_ < kSettle) return d;
    // Down by at least 30%, and below what the link delivered.
    int next = current() * 7 / 10;
    if (deliveredKbps_ > 0) next = std::min(next, static_cast<int>(deliveredKbps_ * 0.8));
    next = std::max(next, min_);
    if (next >= current()) return d;
    // A step up that had to be taken back soon: wait longer before the next one.
    if (s.at - lastIncrease_ < 2 * kHold) hold_ = std::min(hold_ * 2, kHoldMax);
    ceiling_ = current();
    cap_ = next;
    lastDecrease_ = s.at;
    d.changed = true;
    d.capKbps = cap_;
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
  if (cap_ != 0 && s.at - clearSince_ >= hold_ && s.at - lastDecrease_ >= hold_) {
    if (ceiling_ > 0 && current() > ceiling_) {
      // A whole hold clear above the rate that last proved too much: the link has grown (a
      // limit lifted), so that rate no longer counts, nor do the failed steps before it.
      ceiling_ = 0;
      hold_ = kHold;
    } else if (lastIncrease_ > lastDecrease_) {
      // The last step up held: the next one waits half as long again.
      hold_ = std::max(hold_ / 2, std::chrono::milliseconds(kHold));
    }
    // Up by half, but only carefully (by 15%) past 85% of the rate that last proved too much.
    int next = current() * 3 / 2;
    const int careful = ceiling_ * 85 / 100;
    if (ceiling_ > 0 && next > careful) next = std::max(current() * 115 / 100, careful);
    cap_ = next >= full_ ? 0 : next;
    lastIncrease_ = s.at;
    clearSince_ = s.at;
    d.changed = true;
    d.capKbps = cap_;
  }
  return d;
}

}  // namespace tovi
