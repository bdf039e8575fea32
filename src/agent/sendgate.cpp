// The send gate of a session's track.
#include "sendgate.h"

namespace tovi {

void SendGate::pauseUntil(Clock::time_point until) {
  keyEnds_.store(false);
  pausedUntil_.store(until.time_since_epoch().count());
  dropping_.store(true);
}

void SendGate::keyEndsPause() {
  keyEnds_.store(true);
}

void SendGate::overflow() {
  dropping_.store(true);
}

bool SendGate::admit(Clock::time_point now, bool key) {
  if (key && keyEnds_.exchange(false)) {
    pausedUntil_.store(0);
    dropping_.store(false);
    return true;
  }
  if (now.time_since_epoch().count() < pausedUntil_.load()) return false;
  if (!key && dropping_.load()) return false;
  dropping_.store(false);
  return true;
}

}  // namespace tovi
