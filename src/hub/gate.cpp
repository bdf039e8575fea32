#include "gate.h"

namespace hub {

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
  flagAny(limiter_, "ban:", keys, [this, keys, client, cred, done](bool banned) {
    if (banned) return done({429, {}, Auth::notAllowed});
    takeEach(
        limiter_, "agentup:", keys, L_.agentUpgradesPerAddr, L_.agentUpgradeWindow,
        [this, keys, client, cred, done](bool ok) {
          if (!ok) return done({429, {}, Auth::notAllowed});
          if (!cred) {
            failed(keys);
            if (log_) log_("agent refused from " + client + ": malformed credential");
            return done({403, {}, Auth::notAllowed});
          }
          const std::string pc = cred->pc;
          registry_.authenticate(
              pc, sha256Raw(cred->key), policy_, time_.unixSeconds(),
              [this, keys, client, pc, done](Auth a) {
                if (a == Auth::wrongKey || a == Auth::notAllowed) {
                  failed(keys);
                  if (log_) {
                    log_("agent " + shortId(pc) + " refused from " + client + ": " + authName(a));
                  }
                  return done({403, pc, a});
                }
                if (a == Auth::error) {
                  if (log_) log_("agent " + shortId(pc) + " refused: registry error");
                  return done({503, pc, a});
                }
                if (a == Auth::added && log_) log_("agent " + shortId(pc) + " registered");
                done({0, pc, a});
              });
        });
  });
}

}  // namespace hub
