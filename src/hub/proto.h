// Parsers and checks for everything that arrives from outside: the agent's and the phones'
// JSON frames, the upgrade request's target and query, client addresses. No I/O here.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub {

// Digests and encodings (OpenSSL).
std::string sha256Raw(std::string_view data);
std::string sha256Hex(std::string_view data);
std::string base64(std::string_view data);
std::string base64Url(std::string_view data);  // without padding
std::string randomB64Url(size_t bytes);
std::string hmacSha1B64(std::string_view key, std::string_view msg);
// Equal-length inputs are compared over all bytes with no early exit.
bool ctEqual(std::string_view a, std::string_view b);

bool isUrlSafe(std::string_view s);
bool isPcId(std::string_view s);      // 22 URL-safe characters
bool isAgentKey(std::string_view s);  // 43 URL-safe characters
bool isHashHex(std::string_view s);   // 64 lower-case hex digits
// A pc as it may appear in logs: its first 6 characters.
std::string shortId(std::string_view id);

// JSON nesting deeper than this is refused before parsing.
constexpr int kMaxJsonDepth = 32;
// One JSON object, or nothing (invalid, too deep, not an object).
std::optional<nlohmann::json> parseObject(std::string_view text);

// Frames from an agent. Anything else is ignored.
struct AgentMsg {
  enum Type { ping, code, ice, to, other } type = other;
  std::string hash;  // code
  std::string sid;   // to
  nlohmann::json m;  // to: an object
};
// nullopt: not usable (not an object, no string "t", wrong member types).
std::optional<AgentMsg> parseAgentMsg(std::string_view text);

// Frames from a phone. Anything that does not fit is `bad`.
constexpr size_t kMaxStatusIds = 16;
struct PhoneMsg {
  enum Type { bad, openPc, openPair, to, ping, status } type = bad;
  std::string pc;                // openPc
  std::string hash;              // openPair
  nlohmann::json m;              // to: an object
  std::vector<std::string> pcs;  // status
};
PhoneMsg parsePhoneMsg(std::string_view text);

// Messages between instances of one hub (several instances), on the shared store's channels:
// "k" names the kind; "pc", "sid" and "m" as each kind needs.
//   from {pc,sid,m}  a phone's message for the pc's agent held by the receiving instance
//   bind {pc,sid}    a phone bound to that agent (it learns the sid for "gone")
//   bye {pc,sid}     that phone's connection ended
//   to {pc,sid,m}    the agent's message for the phone held by the receiving instance
//   gone {sid}       the agent that phone was bound to is no longer there
//   replaced {pc}    the pc's agent connected to another instance: the old connection goes
struct BusMsg {
  enum Type { bad, from, bind, bye, to, gone, replaced } type = bad;
  std::string pc, sid;
  nlohmann::json m;  // from, to: an object
};
BusMsg parseBusMsg(std::string_view text);
std::string busText(BusMsg::Type type, const std::string& pc, const std::string& sid,
                    const nlohmann::json* m = nullptr);
// The instance named in a sid made with prefix `instance` ("" when not of that form).
constexpr size_t kSidRandomChars = 22;  // 16 random bytes
std::string sidInstance(std::string_view sid);

// The request target of an HTTP request: path and decoded query parameters.
struct Target {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
};
std::optional<Target> parseTarget(std::string_view target);
// The agent's ?key=&pc= (each exactly once, well formed).
struct AgentCredential {
  std::string pc, key;
};
std::optional<AgentCredential> agentCredential(const Target& t);

// Client addresses. An address as 16 bytes (IPv4 as IPv4-mapped IPv6).
struct Ip {
  uint8_t b[16] = {};
  bool v4() const;
  std::string str() const;
  bool operator==(const Ip&) const = default;
};
std::optional<Ip> parseIp(std::string_view s);
struct Cidr {
  Ip net;
  int bits = 128;  // over the 16-byte form
  bool contains(const Ip& a) const;
};
std::optional<Cidr> parseCidr(std::string_view s);  // "10.0.0.0/8", "::1", "127.0.0.1"
// The address to account a request to: the peer, or when the peer is a trusted proxy the
// right-most X-Forwarded-For entry that is not itself a trusted proxy.
Ip clientAddress(const Ip& peer, std::string_view xForwardedFor, const std::vector<Cidr>& trusted);
// The network of `bits` leading bits (of the address's own family) holding a, as text:
// "198.51.100.0/24", "2001:db8:1:200::/56"; an IPv4 /32 is the address alone.
std::string netText(const Ip& a, int bits);
// The key for per-address limits: IPv4 /32, IPv6 /64.
std::string addressKey(const Ip& a);
// The keys a client's rate limits and bans count under: an IPv4 address; an IPv6 /64 and the
// /56 and /48 around it, which one home or one provider hands out, each with `scale` times
// the /64's allowance (kSiteScale, kProviderScale).
constexpr int kSiteScale = 4;       // /56
constexpr int kProviderScale = 16;  // /48
struct LimitKey {
  std::string key;
  int scale = 1;
};
std::vector<LimitKey> limitKeys(const Ip& a);

}  // namespace hub
