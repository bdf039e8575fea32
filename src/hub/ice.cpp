/*
 * Builds an agent's ICE server list, signing a TURN login that a server holding the same secret
 * can check without a lookup.
 */
#include "ice.h"

#include "proto.h"

namespace hub {

std::string turnLabel(const std::string& pc) {
  return sha256Hex(pc).substr(0, 12);
}

std::string turnUsername(int64_t expiryUnix, const std::string& label) {
  return std::to_string(expiryUnix) + ":" + label;
}

std::string turnCredential(const std::string& secret, const std::string& username) {
  return hmacSha1B64(secret, username);
}

nlohmann::json iceServers(const IceSettings& s, const std::string& pc, int64_t nowUnix) {
  auto list = nlohmann::json::array();
  if (!s.stun.empty()) list.push_back({{"urls", s.stun}});
  if (!s.turn.empty() && !s.turnSecret.empty()) {
    // The same user string is sent and signed, so changing the expiry in it spoils the credential.
    const std::string user = turnUsername(nowUnix + s.turnLifetime, turnLabel(pc));
    list.push_back(
        {{"urls", s.turn}, {"username", user}, {"credential", turnCredential(s.turnSecret, user)}});
  }
  return list;
}

}  // namespace hub
