// How fast the screen video may be for the link to the phone, judged from the phone's
// receiver reports: lower the encoder's rate when the link cannot carry it (a queue builds up
// on the path, or packets are lost), and come back up step by step when it can.
#pragma once

#include <chrono>
#include <cstdint>

#include "clock.h"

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
};

struct RateDecision {
  bool changed = false;       // the cap changed: restart the encoder with capKbps
  int capKbps = 0;            // 0: no cap (the quality's own rate)
  bool dropUntilKey = false;  // the queue on the path passed its bound: send nothing until
                              // the next key frame
};

class RateControl {
 public:
  // Queueing delay on the path (round trip over the least seen) beyond which the rate drops.
  static constexpr double kQueueHigh = 0.150;
  // ... and beyond which pictures are dropped until the next key frame.
  static constexpr double kQueueBound = 0.250;
  // Round trip over the least seen under which the link counts as clear.
  static constexpr double kQueueClear = 0.050;
  static constexpr double kLossHigh = 0.10;
  static constexpr double kLossClear = 0.02;
  // Least time between two decreases (an encoder restart and its effect on the reports).
  static constexpr std::chrono::milliseconds kSettle{2000};
  // Time the link must stay clear before the rate goes up a step, doubled after every step up
  // that had to be taken back soon (at most kHoldMax), halved after every step up that held,
  // and back to kHold once the rate has stayed clear above the one that last proved too much.
  static constexpr std::chrono::milliseconds kHold{5000};
  static constexpr std::chrono::milliseconds kHoldMax{40000};

  // fullKbps: the rate the chosen quality asks for; minKbps: the least cap.
  explicit RateControl(int fullKbps, int minKbps = 300);

  RateDecision update(const LinkSample& s);

  int fullKbps() const { return full_; }
  int capKbps() const { return cap_; }

 private:
  int current() const { return cap_ == 0 ? full_ : cap_; }

  int full_;
  int min_;
  int cap_ = 0;
  int ceiling_ = 0;  // the rate at which the link last proved too slow
  double baseRtt_ = -1;
  bool havePrev_ = false;
  LinkSample prev_{};
  double deliveredKbps_ = -1;
  bool started_ = false;
  Clock::time_point lastDecrease_{};
  Clock::time_point lastIncrease_{};
  Clock::time_point lastDrop_{};
  Clock::time_point clearSince_{};
  bool clear_ = false;
  std::chrono::milliseconds hold_ = kHold;
};

}  // namespace tovi
