// Rate control's measurements: our counts at each look, and what each new receiver report
// says of the queue on the path and of what the link delivers.
#include <algorithm>

#include "ratecontrol.h"

namespace tovi {

namespace {

// Our packets' mean size so far (a usual one before the first).
double meanPacketBytes(const LinkSample& s) {
  return s.packetsSent > 0 ? static_cast<double>(s.octetsSent) / static_cast<double>(s.packetsSent)
                           : 1200.0;
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

LinkSample RateControl::extendSeq(const LinkSample& sample) {
  // Some phones report the 16-bit number alone, without the count of its wraps.
  LinkSample s = sample;
  if (!s.haveReport) return s;
  const auto low = static_cast<uint16_t>(s.highestSeq & 0xFFFF);
  if (!seqExt_) {
    seqExt_ = (int64_t{1} << 32) + low;
  } else {
    *seqExt_ += static_cast<int16_t>(static_cast<uint16_t>(low - static_cast<uint16_t>(*seqExt_)));
  }
  s.highestSeq = static_cast<uint64_t>(*seqExt_);
  return s;
}

uint64_t RateControl::recordLook(const LinkSample& s) {
  // The last ten seconds are enough to date any packet that matters.
  if (!sent_.empty() && s.at < sent_.back().at) sent_.clear();
  const uint64_t sentBefore = sent_.empty() ? s.packetsSent : sent_.back().packets;
  sent_.push_back(Look{s.at, s.packetsSent, s.octetsSent});
  while (sent_.size() > 2 && s.at - sent_.front().at > std::chrono::seconds(10)) sent_.pop_front();
  return sentBefore;
}

bool RateControl::newReport(const LinkSample& s) const {
  return s.haveReport &&
         (!prev_ || s.reportStamp != prev_->reportStamp || s.highestSeq != prev_->highestSeq);
}

InFlight RateControl::inFlight(const LinkSample& s, uint64_t sentBefore) {
  InFlight f;
  // Our count when this report was first seen is at least what had been sent when the phone
  // wrote it, so the phone's highest number minus that count is at most the true offset.
  const int64_t lower = static_cast<int64_t>(s.highestSeq) - static_cast<int64_t>(s.packetsSent);
  if (!offset_ || lower > *offset_) offset_ = lower;
  // Our count for the newest packet the phone has (at least the true one).
  const int64_t received = static_cast<int64_t>(s.highestSeq) - *offset_;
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
  f.age = std::max(0.0, seconds(reportAfter - leftBy));
  return f;
}

double RateControl::sentKbps() const {
  // Up to the look before this one (the phone's last second ended before this look), from
  // the latest look most of a second before that.
  if (sent_.size() < 3) return -1;
  const Look& end = sent_[sent_.size() - 2];
  for (size_t i = sent_.size() - 2; i-- > 0;) {
    const double secs = seconds(end.at - sent_[i].at);
    if (secs < 0.9) continue;
    if (end.octets < sent_[i].octets) return -1;
    return static_cast<double>(end.octets - sent_[i].octets) * 8.0 / 1000.0 / secs;
  }
  return -1;
}

Measurement RateControl::measure(const LinkSample& s, uint64_t sentBefore) {
  Measurement m;
  m.at = s.at;
  m.fractionLost = s.fractionLost;
  m.arriving = 1.0 - std::clamp(s.fractionLost, 0.0, 1.0);
  measureInterval(s, m);
  prev_ = s;
  measureQueue(s, sentBefore, m);
  return m;
}

void RateControl::measureInterval(const LinkSample& s, Measurement& m) const {
  // An interval that holds a pause tells what the link delivered while we sent nothing, and
  // the losses of before it.
  m.sincePause = !prev_ || prev_->at >= pausedUntil_;
  // Only an interval that began a while after the last pause says what the link carries: in
  // a pause, and after it until what we send again reaches the phone (the run after it
  // starting up, its first picture), the link waits for us.
  m.rateSincePause = !prev_ || prev_->at >= pausedUntil_ + kAfterPause;
  // In a pause, a link that delivers nothing has nothing left to carry (what we count as on
  // its way was lost).
  m.delivering = !prev_ || s.highestSeq > prev_->highestSeq;
  m.sentSincePrev = prev_ && s.packetsSent > prev_->packetsSent;
  // The share lost counts over enough packets the phone expected in the interval (received
  // or lost, up to its highest); the first report's are unknown, and its share counts.
  const bool enough = !prev_ || (s.highestSeq > prev_->highestSeq &&
                                 s.highestSeq - prev_->highestSeq >= kLossPacketsMin);
  m.loss = enough ? s.fractionLost : 0;
  if (!prev_ || s.highestSeq < prev_->highestSeq || s.at <= prev_->at) return;
  // The link carried more than we sent in the interval (our counts at the looks that first
  // saw the two reports): what waited on the path went down, and the link may have waited
  // for us once it had gone.
  m.drained = s.packetsSent < prev_->packetsSent ||
              s.packetsSent - prev_->packetsSent < s.highestSeq - prev_->highestSeq;
  // What the link delivered: the packets the phone received, at our mean packet size.
  m.intervalKbps = static_cast<double>(s.highestSeq - prev_->highestSeq) * (1.0 - s.fractionLost) *
                   meanPacketBytes(s) * 8.0 / 1000.0 / seconds(s.at - prev_->at);
}

void RateControl::measureQueue(const LinkSample& s, uint64_t sentBefore, Measurement& m) {
  if (s.rttSeconds >= 0) {
    if (baseRtt_ < 0 || s.rttSeconds < baseRtt_) baseRtt_ = s.rttSeconds;
    m.rttQueue = s.rttSeconds - baseRtt_;
  }
  const InFlight f = inFlight(s, sentBefore);
  m.inFlight = f;
  // After a pause the round trip still tells of the queue that was: the sender reports it
  // echoes waited in it. Until the pause has shown in the reports, only the counts tell.
  m.rttStale = s.at < pausedUntil_ + std::chrono::milliseconds(
                                         static_cast<int>(std::min(m.rttQueue, 10.0) * 1000));
  // The counts speak once a few reports have pinned the phone's numbering to ours, of more
  // than a few packets (fewer are within what they can tell), and only of a queue older than
  // a look: what left just before the report may still be in the phone's hands, not in a
  // queue (a phone busy decoding reports late).
  if (reports_ < 3) ++reports_;
  m.queued = reports_ >= 3 && f.age > 0 && f.bytes >= kQueueBytesMin;
  m.inPause = s.at < pausedUntil_;
  m.paused = m.inPause || (f.age > 0 && f.age >= seconds(s.at - pausedUntil_));
  // Loss with nothing queued, by the time the oldest of what is on its way has waited and by
  // the round trip (the rate of an interval with loss is no measure).
  m.lossOnly = m.sincePause && m.loss > kLossHigh && (!m.queued || f.age < kQueueClear) &&
               (m.rttStale || m.rttQueue < kQueueClear);
  // What was on its way when the phone reported, at the rate the link delivered since its
  // last report: the delay a packet sent then met (without a rate yet, how long the oldest of
  // it had been on its way). Of it, the share the phone reports lost never arrives.
  const double latest = m.intervalKbps >= 0 ? m.intervalKbps : latestKbps_;
  m.linkKbps = latest > 0 ? std::max(latest, static_cast<double>(min_)) : -1;
  double counted = 0;
  if (m.queued) counted = m.linkKbps < 0 ? f.age : f.bytes * m.arriving * 8.0 / 1000.0 / m.linkKbps;
  m.queue = std::max(counted, m.rttStale ? 0.0 : m.rttQueue);
  // The last interval's rate is the link's own only if the queue was there all along; the
  // first report that shows a queue also counts time before it, when the link kept up. One
  // that drained what waited, with no queue by the counts at either end, says only that the
  // link carries at least what we sent (a restart's start-up, a still screen send less).
  m.saysOfLink = m.queued || last_.queued || !m.drained;
  m.drainKbps =
      m.linkKbps < 0 || !m.saysOfLink ? -1 : (last_.queued ? m.linkKbps : m.linkKbps * 0.75);
  // An interval with a queue at both ends kept the link busy all along, in a pause or not:
  // what it delivered is what the link carries.
  m.busy = m.queued && last_.queued && m.linkKbps > 0;
}

}  // namespace tovi
