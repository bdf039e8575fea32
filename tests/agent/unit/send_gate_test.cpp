// What a session's track sends around a pause, a full queue and the run that ends a pause.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sendgate.h"

using namespace std::chrono_literals;

namespace {

using tovi::Clock;
using tovi::SendGate;

struct Step {
  enum What { pause, arm, overflow, unit } what;
  std::chrono::milliseconds at;  // from the start
  bool key = false;              // for a unit: a key frame
  bool sent = false;             // for a unit: expected sent
  std::chrono::milliseconds pauseFor{0};
};

Step pauseAt(int ms, int forMs) {
  return Step{Step::pause, std::chrono::milliseconds(ms), false, false,
              std::chrono::milliseconds(forMs)};
}
Step armAt(int ms) {
  return Step{Step::arm, std::chrono::milliseconds(ms)};
}
Step overflowAt(int ms) {
  return Step{Step::overflow, std::chrono::milliseconds(ms)};
}
Step picture(int ms, bool sent) {
  return Step{Step::unit, std::chrono::milliseconds(ms), false, sent};
}
Step keyFrame(int ms, bool sent) {
  return Step{Step::unit, std::chrono::milliseconds(ms), true, sent};
}

TEST(SendGate, APauseSendsNothingThenWaitsForAKeyFrameUnlessTheRunStartedToEndItSendsOneSooner) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"nothing in the pause, then nothing until a key frame",
       {picture(0, true), pauseAt(10, 300), picture(20, false), keyFrame(200, false),
        picture(320, false), keyFrame(400, true), picture(420, true)}},
      {"the run started to end the pause: its key frame ends it, a little early",
       {pauseAt(0, 300), picture(100, false), armAt(150), picture(200, false), keyFrame(260, true),
        picture(280, true)}},
      {"... or late, with nothing between the end and it",
       {pauseAt(0, 300), armAt(150), picture(310, false), keyFrame(360, true), picture(370, true)}},
      {"a new pause forgets the run started for the last one",
       {pauseAt(0, 300), armAt(150), pauseAt(200, 400), keyFrame(250, false), picture(610, false),
        keyFrame(650, true)}},
      {"the key frame that ended a pause ends only that one",
       {pauseAt(0, 300), armAt(150), keyFrame(260, true), pauseAt(280, 300), keyFrame(300, false),
        keyFrame(600, true)}},
      {"a full queue: nothing until a key frame, which goes out at once",
       {picture(0, true), overflowAt(10), picture(20, false), keyFrame(40, true),
        picture(60, true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SendGate gate;
    const Clock::time_point t0 = Clock::time_point(1000s);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      const Clock::time_point now = t0 + s.at;
      switch (s.what) {
        case Step::pause:
          gate.pauseUntil(now + s.pauseFor);
          EXPECT_TRUE(gate.waitingForKey());
          break;
        case Step::arm:
          gate.keyEndsPause();
          break;
        case Step::overflow:
          gate.overflow();
          break;
        case Step::unit:
          EXPECT_EQ(gate.admit(now, s.key), s.sent);
          if (s.sent) {
            EXPECT_FALSE(gate.waitingForKey());
          }
          break;
      }
    }
  }
}

}  // namespace
