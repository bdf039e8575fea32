// The checks an agent's upgrade request passes before it becomes a WebSocket: no Origin,
// not banned, within its address's upgrade allowance, a well-formed credential that the
// registry accepts (trust on first use). Failed authentications are counted per address and
// lead to a ban.
#pragma once

#include <functional>
#include <string>

#include "core.h"
#include "proto.h"
#include "state.h"

namespace hub {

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

  // addr: the client's address key; client: its address as logged.
  void check(const std::string& addr, const std::string& client, bool hasOrigin,
             const Target& target, std::function<void(GateAnswer)> done);

 private:
  void failed(const std::string& addr);
  const Time& time_;
  Registry& registry_;
  Limiter& limiter_;
  const Limits& L_;
  Policy policy_;
  Logger log_;
};

}  // namespace hub
