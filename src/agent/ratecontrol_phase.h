// What rate control makes of each receiver report (its verdict) and the phase the link's
// judgement is in, with the one transition between phases.
#pragma once

#include <cstdint>

namespace tovi {

// What a new receiver report says of the link, from its measurement and the reports before
// it (or, for EstimateLow, what the phone's estimate says at any look).
enum class Verdict : uint8_t {
  // The phone's estimate says the link carries less than we send: the rate drops to it.
  EstimateLow,
  // The link delivered nothing while we sent, out of a pause: what is on its way is lost or
  // late, and the next report tells which. Nothing changes.
  Cut,
  // Loss with nothing queued, the first report to show it: an outage's first report holds the
  // time in which nothing arrived. Nothing changes; the next report showing loss counts.
  FirstLoss,
  // A queue (or loss) soon after a step up that the new run's first key frame may explain:
  // it counts only if the next report shows it again, no smaller.
  Burst,
  // A queue past what the rate allows, or loss past what it allows: the rate drops, and a
  // deep queue pauses sending until it drains.
  Congested,
  // Some queue or loss, under what lowers the rate: the link does not count as clear.
  Unclear,
  // No queue and little loss: the hold before the next step up runs.
  Clear,
};

enum class Phase : uint8_t {
  Start,         // no look yet
  Watching,      // the last report was neither clear nor a burst to confirm
  Clear,         // clear report after clear report: a step up after each hold
  BurstPending,  // the last report was a burst: the next one confirms it or drains it
};

// The phase after a verdict. A verdict that changes nothing yet (a cut, a first loss, or an
// estimate's drop between reports) ends a clear run but leaves a burst pending; a burst
// after a burst that shrank is the key frame draining, which the next report judges afresh.
constexpr Phase nextPhase(Phase p, Verdict v) {
  switch (v) {
    case Verdict::EstimateLow:
    case Verdict::Cut:
    case Verdict::FirstLoss:
      return p == Phase::Clear ? Phase::Watching : p;
    case Verdict::Burst:
      return p == Phase::BurstPending ? Phase::Watching : Phase::BurstPending;
    case Verdict::Congested:
    case Verdict::Unclear:
      return Phase::Watching;
    case Verdict::Clear:
      return Phase::Clear;
  }
  return p;
}

}  // namespace tovi
