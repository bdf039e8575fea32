// Which of the screen's access units a session's track sends: none in a pause (the path's
// queue drains), then none until a key frame, since a decoder can start again only at one;
// a send queue past its bound starts the same wait. Written from a capture thread, told of
// pauses from the session's worker: the state is atomic, so it takes no lock.
#pragma once

#include <atomic>

#include "common/clock.h"

namespace tovi {

class SendGate {
 public:
  // Sends nothing until `until`, then nothing until a key frame. Forgets an earlier
  // keyEndsPause: a new pause has its own run to end it.
  void pauseUntil(Clock::time_point until);
  // A capture run was started to end the pause: its first picture, a key frame, ends it,
  // however soon it comes (FFmpeg's start-up varies; a key frame dropped for being a few
  // milliseconds early would leave the phone waiting for the next one).
  void keyEndsPause();
  // The send queue passed its bound: nothing until a key frame.
  void overflow();
  // Still waiting for a key frame after a pause or an overflow.
  bool waitingForKey() const { return dropping_.load(); }
  // Whether the access unit that comes at `now` is sent.
  bool admit(Clock::time_point now, bool key);

 private:
  std::atomic<Clock::time_point::rep> pausedUntil_{0};
  std::atomic<bool> dropping_{false};
  std::atomic<bool> keyEnds_{false};
};

}  // namespace tovi
