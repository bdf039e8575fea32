// What rate control measures of the link at each new receiver report.
#pragma once

#include "common/clock.h"

namespace tovi {

// What the phone had not received when it reported (lower bounds): how long the oldest of it
// had been on its way, its bytes; and the bytes sent so far it had not received.
struct InFlight {
  double age = 0;
  double bytes = 0;
  double bytesNow = 0;
};

// One new receiver report, measured against our counts and the last pause.
struct Measurement {
  Clock::time_point at;
  double fractionLost = 0;  // of the report's interval, as the phone gives it
  // The link's loss: that share if the interval held enough packets to tell (0 over fewer).
  double loss = 0;
  double arriving = 1;  // the share of what is on its way that arrives (0..1)

  // Against the last pause.
  bool sincePause = false;      // the report's interval began after it
  bool rateSincePause = false;  // ... a while after it: its rate may be the link's
  bool inPause = false;         // the report came in it
  bool paused = false;          // ... or just after it, while its oldest packets still wait

  // The interval since the report before.
  double intervalKbps = -1;    // what the link delivered in it; < 0 unknown
  bool drained = false;        // the link carried more than we sent in it
  bool delivering = false;     // the phone received something new
  bool sentSincePrev = false;  // we sent something

  // Queueing on the path.
  double rttQueue = 0;    // the round trip over the least seen
  bool rttStale = false;  // ... which still tells of the queue before the last pause
  InFlight inFlight;
  bool queued = false;      // the counts show a queue
  double linkKbps = -1;     // what the link delivered lately (at least the least cap); < 0 unknown
  double queue = 0;         // queueing delay: the largest measure
  bool lossOnly = false;    // loss past the bound with nothing queued
  bool saysOfLink = false;  // the interval's rate is what the link carries
  double drainKbps = -1;    // the rate at which what waits drains; < 0 unknown
  bool busy = false;        // a queue at both ends of the interval kept the link busy
};

}  // namespace tovi
