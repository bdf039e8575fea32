// How long an offer waits for its ICE candidates.
#pragma once

#include <chrono>
#include <string_view>

namespace tovi {

// How long an offer waits for its ICE candidates: until gathering is complete, at most
// `limit`. A TURN server that does not answer keeps gathering busy for seconds, so with a TURN
// server listed, relay candidates are waited for only `relayWait` after the last host or
// server-reflexive candidate, or as long as the first server-reflexive one took if that was
// longer (an allocation takes about a round trip more than a binding).
class GatherWait {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  GatherWait(time_point start, std::chrono::milliseconds limit, std::chrono::milliseconds relayWait,
             bool turnListed);
  // A local candidate came: its SDP text ("candidate:1 1 UDP 2015363327 10.0.0.2 5000 typ
  // host"), at `at`.
  void candidate(std::string_view text, time_point at);
  // Gathering is complete.
  void complete() { complete_ = true; }
  // When the wait ends, as far as is known now.
  time_point deadline() const;
  // A TURN server is listed and no relay candidate came.
  bool relayMissing() const { return turnListed_ && !relay_; }

 private:
  time_point start_;
  std::chrono::milliseconds limit_, relayWait_;
  bool turnListed_;
  bool complete_ = false, other_ = false, srflx_ = false, relay_ = false;
  time_point lastOther_{}, firstSrflx_{};
};

}  // namespace tovi
