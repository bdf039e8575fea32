/*
 * Decides whether a connection asking to be an agent may come in, and answers through a callback
 * with an HTTP status, the pc and the registry's verdict. A request passes the Origin test, the
 * bans, the per-address upgrade allowance and the credential parse before the registry sees it.
 * Refusals for a bad credential feed back into the bans tested at the start. The callbacks hold a
 * bare this, so the gate must outlive every pending check.
 */
#include "gate.h"

namespace hub {

// Charges one failure to each of the client's keys, wider networks getting scale times the
// allowance. The ban test runs inside take's callback so that it sees this failure too.
void AgentGate::failed(const std::vector<LimitKey>& keys) {
  for (const auto& k : keys) {
    const std::string key = "authfail:" + k.key;
    const int limit = L_.authFailPerAddr * k.scale;
    limiter_.take(key, limit, L_.authFailWindow, [this, key, limit, addr = k.key](bool) {
      limiter_.full(key, limit, L_.authFailWindow, [this, addr](bool full) {
        if (!full) return;
        if (log_) log_("address " + addr + " banned after failed agent authentications");
        limiter_.setFlag("ban:" + addr, L_.authBan);
      });
    });
  }
}

void AgentGate::check(const Ip& clientIp, bool hasOrigin, const Target& target,
                      std::function<void(GateAnswer)> done) {
  // Agents send no Origin; browsers always do.
  if (hasOrigin) return done({403, {}, Auth::notAllowed});
  auto cred = agentCredential(target);
  const std::vector<LimitKey> keys = limitKeys(clientIp);
  const std::string client = clientIp.str();
  const std::string net = "newpc:" + registrationNetwork(clientIp);
  flagAny(limiter_, "ban:", keys, [this, keys, client, net, cred, done](bool banned) {
    if (banned) return done({429, {}, Auth::notAllowed});
    takeEach(limiter_, "agentup:", keys, L_.agentUpgradesPerAddr, L_.agentUpgradeWindow,
             [this, keys, client, net, cred, done](bool ok) {
               if (!ok) return done({429, {}, Auth::notAllowed});
               // Tested only here, so malformed credentials also use up the upgrade allowance.
               if (!cred) {
                 failed(keys);
                 if (log_) log_("agent refused from " + client + ": malformed credential");
                 return done({403, {}, Auth::notAllowed});
               }
               const std::string pc = cred->pc;
               const std::string hash = sha256Raw(cred->key);
               // New pcs per network and day: past the allowance only known ones connect.
               limiter_.full(net, L_.newPcsPerNetwork, kRegistrationWindow,
                             [this, keys, client, pc, hash, net, done](bool full) {
                               authenticate(keys, client, pc, hash, net, full, done);
                             });
             });
  });
}

void AgentGate::authenticate(const std::vector<LimitKey>& keys, const std::string& client,
                             const std::string& pc, const std::string& hash, const std::string& net,
                             bool netFull, std::function<void(GateAnswer)> done) {
  registry_.authenticate(
      pc, hash, netFull ? Policy::known : policy_, time_.unixSeconds(),
      [this, keys, client, pc, net, netFull, done](Auth a) {
        // Must precede the general notAllowed branch, or a full network would earn its clients
        // bans.
        if (a == Auth::notAllowed && netFull) {
          if (log_) {
            log_("agent " + shortId(pc) + " refused from " + client +
                 ": its network registered its new pcs for the day");
          }
          return done({429, pc, a});
        }
        if (a == Auth::wrongKey || a == Auth::notAllowed) {
          failed(keys);
          if (log_) log_("agent " + shortId(pc) + " refused from " + client + ": " + authName(a));
          return done({403, pc, a});
        }
        // Not passed to failed(): a registry outage must not ban honest agents.
        if (a == Auth::error) {
          if (log_) log_("agent " + shortId(pc) + " refused: registry error");
          return done({503, pc, a});
        }
        if (a == Auth::added) {
          limiter_.take(net, L_.newPcsPerNetwork, kRegistrationWindow, [](bool) {});
          if (log_) log_("agent " + shortId(pc) + " registered");
        }
        // Status 0 means no HTTP refusal.
        done({0, pc, a});
      });
}

std::string registrationNetwork(const Ip& a) {
  return netText(a, a.v4() ? 24 : 48);
}

}  // namespace hub
