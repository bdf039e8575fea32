// How fast the screen video may be for the link to the phone, judged from the phone's
// receiver reports and its own estimates: lower the encoder's rate when the link cannot carry
// it (a queue builds up on the path, or packets are lost), and come back up step by step when
// it can.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "common/clock.h"
#include "ratecontrol_measure.h"
#include "ratecontrol_phase.h"

namespace tovi {

// One look at the sender's statistics: our counters and the latest receiver report.
struct LinkSample {
  Clock::time_point at;
  bool haveReport = false;   // a receiver report has arrived at all
  double rttSeconds = -1;    // from the report's echo of our sender report; < 0 unknown
  double fractionLost = 0;   // of the report's interval, 0..1
  uint64_t highestSeq = 0;   // extended highest sequence number the phone received
  uint64_t reportStamp = 0;  // changes with every new report (its LSR and DLSR)
  uint64_t packetsSent = 0;  // ours, so far
  uint64_t octetsSent = 0;
  // The phone's own estimate of what the link carries (REMB), sent as soon as it sees a
  // queue building: how many have come so far, and the latest one (< 0: none yet).
  uint64_t estimates = 0;
  double estimateKbps = -1;
};

struct RateDecision {
  bool changed = false;  // the cap changed: restart the encoder with capKbps
  int capKbps = 0;       // 0: no cap (the quality's own rate)
  // A lower rate that replaces the current run only once the new run's first picture is in
  // (as a higher one does), not at once: a small step back.
  bool seamless = false;
  // The queue on the path passed its bound: send nothing for this long (what the link needs
  // to carry what waits in it), then start again at a key frame. Zero: no pause.
  std::chrono::milliseconds pause{0};
};

// Called with every look at the statistics (a few times a second), new report or not: the
// counts between reports tell when each packet left, so a report of what the phone received
// says how long the oldest packet still on its way has waited. The phone's estimate, when it
// sends one, acts at the first look that sees it: a receiver report may be a second away.
class RateControl {
 public:
  // Queueing delay on the path beyond which the rate drops. The delay is the largest of three
  // measures: the round trip over the least seen (late: it is the delay our last sender
  // report met, sent a while ago), how long the oldest packet the phone has not received had
  // been on its way when it reported, and the bytes then on their way at the rate the link
  // last delivered.
  static constexpr double kQueueHigh = 0.150;
  // ... and beyond which sending pauses until the queue has drained.
  static constexpr double kQueueBound = 0.250;
  // Queueing delay under which the link counts as clear.
  static constexpr double kQueueClear = 0.050;
  // Bytes on their way below which their count says nothing about a queue.
  static constexpr double kQueueBytesMin = 6000;
  // After a step up, how long a queue may be the new run's first key frame (FFmpeg's start-up
  // and a report's interval).
  static constexpr std::chrono::milliseconds kBurstGrace{3000};
  // ... and the most queue such a burst explains: the encoder's rate buffer and as much again
  // of slack; half a second of buffer at the quality's own rate, a tenth of a second for a run
  // held under it.
  static constexpr double kBurstQueueMax = 0.6;
  static constexpr double kBurstQueueMaxHeld = 0.2;
  // How long after a pause what the link delivers still says nothing of it (it waits for the
  // run after the pause to reach it).
  static constexpr std::chrono::milliseconds kAfterPause{500};
  // A step up taken back soon goes back to this share (percent) of the rate that held before it.
  static constexpr int kBackShare = 85;
  // A pause is made longer only by more than this.
  static constexpr std::chrono::milliseconds kPauseSlack{200};
  // Longest pause: a larger estimate is more likely wrong than a queue that deep.
  static constexpr std::chrono::milliseconds kPauseMax{3000};
  static constexpr double kLossHigh = 0.10;
  // Packets a report's interval must hold for its share lost to count as the link's loss.
  // Over fewer, a packet or two is a large share, and a link cut for a moment (a Wi-Fi
  // glitch) loses all of a still screen's few packets a second in it: two such cuts in two
  // reports in a row look like a lossy link. A stream that sparse loads no link, so a lower
  // rate would not lessen its loss; a busy screen's reports hold enough packets to tell.
  static constexpr uint64_t kLossPacketsMin = 20;
  static constexpr double kLossClear = 0.02;
  // Least time between two decreases (an encoder restart and its effect on the reports).
  static constexpr std::chrono::milliseconds kSettle{1000};
  // Time the link must stay clear before the rate goes up a step, doubled after every step up
  // that had to be taken back soon (at most kHoldMax), halved after every step up that held,
  // and back to kHold once the rate has stayed clear above the one that last proved too much.
  static constexpr std::chrono::milliseconds kHold{5000};
  static constexpr std::chrono::milliseconds kHoldMax{40000};
  // A phone that sees a queue building estimates this share of what arrived in its last
  // second.
  static constexpr double kEstimateShare = 0.85;
  // Its estimate says the link carries less than we send when it is under this share of what
  // we sent in the last second (with no queue, what arrived is what we sent)...
  static constexpr double kEstimateLow = 0.8;
  // ... and the phone has just lowered it: at most this share of its highest estimate of the
  // last kEstimateWindow (an estimate that only lags behind a step up of ours says nothing).
  static constexpr double kEstimateDrop = 0.9;
  static constexpr std::chrono::milliseconds kEstimateWindow{2000};
  // When the phone's estimate may act: the phone's last second must hold only what the
  // current run sent, steadily. So not sooner than this after a drop (a restart's first
  // picture comes this soon, and until then the queue of before keeps the link busy) ...
  static constexpr std::chrono::milliseconds kEstimateSettle{500};
  // ... nor within a second of a step up (the new run's first picture, a key frame, arrives
  // as a burst, which a phone takes for a queue building, over a second that held the old
  // rate) ...
  static constexpr std::chrono::milliseconds kEstimateAfterStepUp{1000};
  // ... nor within a second and a look of a silence of ours in or after a pause (at least two
  // looks with nothing sent: the pause, the start-up of the run after it; the pause drained
  // the link, so little arrived: the phone sees the new run's first picture as a delay
  // growing over a second in which little arrived, and estimates a fraction of what the link
  // carries).
  static constexpr std::chrono::milliseconds kEstimateAfterSilence{1100};
  // The least drop an estimate makes: to at most this share of the current rate.
  static constexpr double kEstimateStep = 0.95;
  // Under this rate sent only receiver reports count: a phone's estimate of a stream that
  // sends little (a still screen) is itself little, and one that it lowers as a burst of
  // ours (a key frame) sets out would cap the next busy screen for many steps up.
  static constexpr double kEstimateMinSentKbps = 1000;

  // fullKbps: the rate the chosen quality asks for; minKbps: the least cap.
  explicit RateControl(int fullKbps, int minKbps = 300);

  RateDecision update(const LinkSample& sample);

  int fullKbps() const { return full_; }
  int capKbps() const { return cap_; }

 private:
  // Why the rate last dropped.
  enum class Cause : uint8_t { Reports, Estimate };

  int current() const { return cap_ == 0 ? full_ : cap_; }

  // Measuring (ratecontrol_measure.cpp).
  // The sample with the phone's highest sequence number extended here from its low 16 bits.
  LinkSample extendSeq(const LinkSample& sample);
  // Records our counts at this look; returns the packet count at the look before.
  uint64_t recordLook(const LinkSample& s);
  // Whether the sample holds a report not seen before.
  bool newReport(const LinkSample& s) const;
  Measurement measure(const LinkSample& s, uint64_t sentBefore);
  void measureInterval(const LinkSample& s, Measurement& m) const;
  void measureQueue(const LinkSample& s, uint64_t sentBefore, Measurement& m);
  InFlight inFlight(const LinkSample& s, uint64_t sentBefore);
  // What we sent in the second before the last look, from the looks; < 0 before a second of
  // them.
  double sentKbps() const;

  // Classifying and deciding (ratecontrol.cpp).
  Verdict classify(const Measurement& m) const;
  // Moves to the phase after the verdict.
  void enter(Verdict v, const Measurement& m);
  void decide(const Measurement& m, bool estimated, RateDecision& d);
  // A decision for the phone's estimate, if it says the link carries less than we send.
  bool fromEstimate(const LinkSample& s, RateDecision& d);
  // Send nothing until all sent so far has gone through the link.
  void pauseToDrain(const Measurement& m, RateDecision& d);
  // Pauses and lowers the rate for a queue or loss.
  void congested(const Measurement& m, RateDecision& d);
  // Steps the rate up once the link has been clear for the hold.
  void stepUp(Clock::time_point at, RateDecision& d);
  // Lower the rate to next; carriedKbps: what the link carried (< 0: unknown), from the
  // phone's estimate or from its reports.
  void lower(Clock::time_point at, int next, int carriedKbps, Cause cause, RateDecision& d);
  // Whether the last step up is being taken back soon on a link that still delivers (by
  // deliversKbps, < 0 unknown) the rate that held before it.
  bool stepFailed(Clock::time_point at, double deliversKbps) const;
  // ... and then the rate to take it back to instead of next (kBackShare of the one that
  // held, no lower than next), seamlessly.
  int stepBack(int next, RateDecision& d) const;

  int full_;
  int min_;
  int cap_ = 0;
  int ceiling_ = 0;  // the rate at which the link last proved too slow
  int carried_ = 0;  // ... and what the link carried then
  int held_ = 0;     // the rate before the last step up (it held a whole hold)

  // Measuring.
  double baseRtt_ = -1;
  std::optional<LinkSample> prev_;  // the last new report
  double deliveredKbps_ = -1;       // what the link delivered, smoothed
  double latestKbps_ = -1;          // ... between the last two reports
  // Our counts at each look (the last ten seconds).
  struct Look {
    Clock::time_point at;
    uint64_t packets = 0;
    uint64_t octets = 0;
  };
  std::deque<Look> sent_;
  // The phone's estimates at the looks that saw a new one (the last kEstimateWindow).
  uint64_t estimatesSeen_ = 0;
  struct Estimate {
    Clock::time_point at;
    double kbps = 0;
    bool ours = false;  // over a second that held our pause, silence or step up
  };
  std::deque<Estimate> estimates_;
  // The phone's highest sequence number with the wraps counted here.
  std::optional<int64_t> seqExt_;
  // The phone's extended sequence number minus our count, for one packet: at least this,
  // the largest of what each report allows.
  std::optional<int64_t> offset_;
  int reports_ = 0;  // reports seen, up to 3
  // What the last report showed: a queue by the counts (false after a cut), and loss with
  // nothing queued.
  struct LastReport {
    bool queued = false;
    bool lossOnly = false;
  };
  LastReport last_;

  // Deciding.
  Phase phase_ = Phase::Start;
  // In Phase::Clear: when the hold began (the first clear report in a row, or the last step up).
  Clock::time_point clearSince_{};
  double burstQueue_ = 0;  // in Phase::BurstPending: the queue the burst showed
  Clock::time_point pausedUntil_{};
  Clock::time_point lastDecrease_{};
  Cause lastCause_ = Cause::Reports;
  Clock::time_point lastIncrease_{};
  Clock::time_point lastDrop_{};     // the last drain decided out of a pause (paused or not)
  Clock::time_point lastSilence_{};  // the last look in a silence of ours the phone saw
  std::chrono::milliseconds hold_ = kHold;
};

}  // namespace tovi
