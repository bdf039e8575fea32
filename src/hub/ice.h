// The ICE server list handed to agents: STUN URLs and TURN URLs with time-limited
// shared-secret credentials (username "<expiry>:<label>", credential
// base64(HMAC-SHA1(secret, username))).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace hub {

struct IceSettings {
  std::vector<std::string> stun;  // "stun:host:port"
  std::vector<std::string> turn;  // "turn:host:port?transport=udp", "turns:..."
  std::string turnSecret;         // empty: no TURN entry
  int64_t turnLifetime = 36 * 3600;
};

// A label for TURN usernames that does not reveal the pc: 12 hex digits of its SHA-256.
std::string turnLabel(const std::string& pc);
std::string turnUsername(int64_t expiryUnix, const std::string& label);
std::string turnCredential(const std::string& secret, const std::string& username);
// The RTCIceServer list for one agent.
nlohmann::json iceServers(const IceSettings& s, const std::string& pc, int64_t nowUnix);

}  // namespace hub
