// The checks an agent's upgrade request passes before it becomes a WebSocket: no Origin,
// not banned, within its address's upgrade allowance, a well-formed credential that the
// registry accepts (trust on first use). Failed authentications are counted per address (and
// for IPv6 per /56 and /48 too, at larger allowances) and lead to a ban of what overflowed.
#pragma once

#include <functional>
#include <string>

#include "core.h"
#include "proto.h"
#include "state.h"

namespace hub {

constexpr Duration kRegistrationWindow = hours(24);
// The network whose new pcs are counted: an IPv4 /24, an IPv6 /48.
std::string registrationNetwork(const Ip& a);

struct GateAnswer {
  int status = 0;  // 0: accept; else the HTTP status to answer with
  std::string pc;
  Auth auth = Auth::error;
};

class AgentGate {
 public:
  AgentGate(const Time& time, Registry& registry, Limiter& limiter, const Limits& limits,
            Policy policy, Logger log)
      : time_(time),
        registry_(registry),
        limiter_(limiter),
        L_(limits),
        policy_(policy),
        log_(std::move(log)) {}

  void check(const Ip& client, bool hasOrigin, const Target& target,
             std::function<void(GateAnswer)> done);

 private:
  void failed(const std::vector<LimitKey>& keys);
  void authenticate(const std::vector<LimitKey>& keys, const std::string& client,
                    const std::string& pc, const std::string& hash, const std::string& net,
                    bool netFull, std::function<void(GateAnswer)> done);
  const Time& time_;
  Registry& registry_;
  Limiter& limiter_;
  const Limits& L_;
  Policy policy_;
  Logger log_;
};

}  // namespace hub
