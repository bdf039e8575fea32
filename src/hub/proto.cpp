/*
 * Holds the stateless helpers behind the hub's wire formats: hashes and encodings, message
 * parsing, request targets and client addresses. Received messages go through parseObject, which
 * bounds the nesting before building a tree; the parsers on top then check the fields that each
 * kind needs. Addresses are kept as 16 bytes with IPv4 in mapped form, so one prefix comparison
 * serves both families. The address texts made at the end serve as limiter keys, so their spelling
 * must stay stable.
 */
#include "proto.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace hub {

std::string sha256Raw(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string sha256Hex(std::string_view data) {
  static const char* hex = "0123456789abcdef";
  const std::string raw = sha256Raw(data);
  std::string out;
  out.reserve(64);
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string base64(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the zero EVP_EncodeBlock
  // appends. For 16 bytes that is 25, and the resize cuts it to 24.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string base64Url(std::string_view data) {
  std::string s = base64(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  // With the padding gone, 16 bytes give 22 characters and 32 bytes give 43, the lengths isPcId
  // and isAgentKey ask for.
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

std::string randomB64Url(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    std::abort();  // no secure random source: nothing safe can be made
  }
  return base64Url(raw);
}

std::string hmacSha1B64(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out, &len);
  // The raw digest bytes are encoded, not their hex form: 20 bytes become 28 characters.
  return base64(std::string_view(reinterpret_cast<char*>(out), len));
}

bool ctEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Collects the differences of all bytes instead of stopping at the first, so the time taken
    // does not tell where two secrets part. Only a difference in length returns early.
    d = static_cast<unsigned char>(
        d | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return d == 0;
}

// An empty text passes, so callers check the length themselves.
bool isUrlSafe(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

bool isPcId(std::string_view s) {
  return s.size() == 22 && isUrlSafe(s);
}
bool isAgentKey(std::string_view s) {
  return s.size() == 43 && isUrlSafe(s);
}

bool isHashHex(std::string_view s) {
  // Lower case only, as sha256Hex writes it, so a hash has a single spelling and can be compared
  // as text.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::string shortId(std::string_view id) {
  return std::string(id.substr(0, 6));
}

namespace {

// Only counts brackets outside strings; whether they match is left to the parser. An escaped quote
// must not end the string, or brackets in the text after it would be counted.
bool depthOk(std::string_view text) {
  int depth = 0;
  bool inString = false, escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return true;
}

// The pointer leads into o and holds only while o is unchanged. A missing member and one of
// another type both give null.
const std::string* str(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

std::optional<nlohmann::json> parseObject(std::string_view text) {
  // Comes before parsing so that no deeply nested tree is ever built; dump() on such a tree would
  // recurse just as deep.
  if (!depthOk(text)) return std::nullopt;
  // The false turns exceptions off, so bad text comes back as a discarded value.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Malformed text or a known kind with bad fields gives nullopt. An unknown kind still returns a
// message, its type left as constructed, so the caller can tell the two apart.
std::optional<AgentMsg> parseAgentMsg(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return std::nullopt;
  const std::string* t = str(*j, "t");
  if (!t) return std::nullopt;
  AgentMsg m;
  if (*t == "ping") {
    m.type = AgentMsg::ping;
  } else if (*t == "ice") {
    m.type = AgentMsg::ice;
  } else if (*t == "code") {
    const std::string* h = str(*j, "hash");
    if (!h || !isHashHex(*h)) return std::nullopt;
    m.type = AgentMsg::code;
    m.hash = *h;
  } else if (*t == "to") {
    const std::string* sid = str(*j, "sid");
    auto it = j->find("m");
    if (!sid || it == j->end() || !it->is_object()) return std::nullopt;
    m.type = AgentMsg::to;
    m.sid = *sid;
    m.m = std::move(*it);
  }
  return m;
}

// Has no failure result: whatever does not fit returns with the type as constructed, so callers
// must look at the type before the fields.
PhoneMsg parsePhoneMsg(std::string_view text) {
  PhoneMsg m;
  auto j = parseObject(text);
  if (!j) return m;
  const std::string* t = str(*j, "t");
  if (!t) return m;
  if (*t == "ping") {
    m.type = PhoneMsg::ping;
  } else if (*t == "open") {
    const std::string* pc = str(*j, "pc");
    const std::string* pair = str(*j, "pair");
    // Exactly one of pc and pair may be present; a message with both, or with neither, gets no
    // type.
    if (pc && !pair && isPcId(*pc)) {
      m.type = PhoneMsg::openPc;
      m.pc = *pc;
    } else if (pair && !pc && isHashHex(*pair)) {
      m.type = PhoneMsg::openPair;
      m.hash = *pair;
    }
  } else if (*t == "to") {
    auto it = j->find("m");
    if (it != j->end() && it->is_object()) {
      m.type = PhoneMsg::to;
      m.m = std::move(*it);
    }
  } else if (*t == "status") {
    auto it = j->find("pcs");
    if (it == j->end() || !it->is_array() || it->size() > kMaxStatusIds) return m;
    for (const auto& v : *it) {
      if (!v.is_string()) return m;
      m.pcs.push_back(v.get<std::string>());
    }
    // Set only after the whole list passed, so one entry that is not a string voids the request
    // even though pcs may already hold some ids.
    m.type = PhoneMsg::status;
  }
  return m;
}

namespace {
// The position is the numeric value of BusMsg::Type: parseBusMsg casts the index and busText looks
// it up. A new kind must go into both in the same place, and the loop bound must grow with it.
constexpr const char* kBusKinds[] = {"", "from", "bind", "bye", "to", "gone", "replaced"};
}  // namespace

BusMsg parseBusMsg(std::string_view text) {
  BusMsg out;
  auto j = parseObject(text);
  if (!j) return out;
  const std::string* k = str(*j, "k");
  if (!k) return out;
  BusMsg::Type type = BusMsg::bad;
  for (int i = 1; i < 7; ++i) {
    if (*k == kBusKinds[i]) type = static_cast<BusMsg::Type>(i);
  }
  if (type == BusMsg::bad) return out;
  const std::string* pc = str(*j, "pc");
  const std::string* sid = str(*j, "sid");
  // A "gone" message needs only the sid and a "replaced" one only the pc; the other kinds need
  // both.
  const bool needPc = type != BusMsg::gone;
  const bool needSid = type != BusMsg::replaced;
  if (needPc && (!pc || !isPcId(*pc))) return out;
  // A sid is an instance name of up to 16 characters followed by a random part of fixed length.
  if (needSid && (!sid || sid->size() < kSidRandomChars || sid->size() > kSidRandomChars + 16 ||
                  !isUrlSafe(*sid))) {
    return out;
  }
  if (type == BusMsg::from || type == BusMsg::to) {
    auto it = j->find("m");
    if (it == j->end() || !it->is_object()) return out;
    out.m = std::move(*it);
  }
  if (needPc) out.pc = *pc;
  if (needSid) out.sid = *sid;
  // Assigned last, so a message refused above never carries a valid type.
  out.type = type;
  return out;
}

std::string busText(BusMsg::Type type, const std::string& pc, const std::string& sid,
                    const nlohmann::json* m) {
  nlohmann::json j{{"k", kBusKinds[type]}};
  // Empty ids are left out. A kind that needs the missing one is then refused by parseBusMsg at
  // the receiving end.
  if (!pc.empty()) j["pc"] = pc;
  if (!sid.empty()) j["sid"] = sid;
  if (m) j["m"] = *m;
  return j.dump();
}

std::string sidInstance(std::string_view sid) {
  if (sid.size() < kSidRandomChars) return "";
  // The random tail has a fixed length, so the name is found by cutting from the end, whatever
  // characters it holds. A sid of just the random part gives an empty name.
  return std::string(sid.substr(0, sid.size() - kSidRandomChars));
}

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, %XX a byte. A broken escape fails.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two characters must follow the percent sign: "%41" becomes "A", while "%4" fails.
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexVal(s[i + 1]), lo = hexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<Target> parseTarget(std::string_view target) {
  if (target.empty() || target[0] != '/') return std::nullopt;
  Target t;
  const size_t q = target.find('?');
  t.path = std::string(target.substr(0, q));
  if (t.path.find('%') != std::string::npos) return std::nullopt;  // no escapes in our paths
  if (q == std::string_view::npos) return t;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // In "a=1&&b" the middle part is empty and skipped, and b gets an empty value.
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    auto k = formDecode(part.substr(0, eq));
    // Only the first "=" splits, so "k=a=b" gives k the value "a=b".
    auto v = formDecode(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
    if (!k || !v) return std::nullopt;
    t.query.emplace_back(std::move(*k), std::move(*v));
    // Sixteen parameters pass; the next one refuses the whole target, which bounds the work a
    // request can cause.
    if (t.query.size() > 16) return std::nullopt;
  }
  return t;
}

std::optional<AgentCredential> agentCredential(const Target& t) {
  AgentCredential c;
  int keys = 0, pcs = 0;
  for (const auto& [k, v] : t.query) {
    if (k == "key") {
      ++keys;
      c.key = v;
    } else if (k == "pc") {
      ++pcs;
      c.pc = v;
    }
  }
  // Counting makes a repeated key or pc fail instead of letting the first or last one win. Other
  // parameters are ignored.
  if (keys != 1 || pcs != 1 || !isPcId(c.pc) || !isAgentKey(c.key)) return std::nullopt;
  return c;
}

bool Ip::v4() const {
  // The prefix of IPv4-mapped IPv6 addresses; the last four bytes are then the IPv4 address.
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, prefix, 12) == 0;
}

std::string Ip::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v4()) {
    inet_ntop(AF_INET, b + 12, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, b, buf, sizeof buf);
  }
  return buf;
}

std::optional<Ip> parseIp(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.empty() || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string z(s);
  Ip ip;
  unsigned char v4[4];
  if (inet_pton(AF_INET, z.c_str(), v4) == 1) {
    ip.b[10] = ip.b[11] = 0xff;
    std::memcpy(ip.b + 12, v4, 4);
    return ip;
  }
  // A mapped address written in IPv6 form gives the same bytes as its plain IPv4 spelling, so both
  // get the same limits and bans.
  if (inet_pton(AF_INET6, z.c_str(), ip.b) == 1) return ip;
  return std::nullopt;
}

bool Cidr::contains(const Ip& a) const {
  int left = bits;
  for (int i = 0; i < 16 && left > 0; ++i, left -= 8) {
    const int n = left >= 8 ? 8 : left;
    const uint8_t mask = static_cast<uint8_t>(0xff << (8 - n));
    if ((a.b[i] & mask) != (net.b[i] & mask)) return false;
  }
  return true;
}

std::optional<Cidr> parseCidr(std::string_view s) {
  const size_t slash = s.find('/');
  auto ip = parseIp(s.substr(0, slash));
  if (!ip) return std::nullopt;
  // Without a slash all 128 bits count, which means a single address in either family.
  Cidr c{*ip, 128};
  if (slash == std::string_view::npos) return c;
  std::string_view n = s.substr(slash + 1);
  if (n.empty() || n.size() > 3) return std::nullopt;
  int bits = 0;
  for (char ch : n) {
    if (ch < '0' || ch > '9') return std::nullopt;
    bits = bits * 10 + (ch - '0');
  }
  const int max = ip->v4() ? 32 : 128;
  if (bits > max) return std::nullopt;
  // IPv4 lengths are counted after the 96 bits of the mapped prefix, so /24 becomes 120.
  c.bits = ip->v4() ? 96 + bits : bits;
  return c;
}

namespace {
bool trustedAddr(const Ip& a, const std::vector<Cidr>& trusted) {
  return std::any_of(trusted.begin(), trusted.end(), [&](const Cidr& c) { return c.contains(a); });
}
}  // namespace

Ip clientAddress(const Ip& peer, std::string_view xff, const std::vector<Cidr>& trusted) {
  // A peer that is not a trusted proxy could write anything into the header, so it is ignored.
  if (!trustedAddr(peer, trusted)) return peer;
  Ip client = peer;
  // From the right: each hop added by a trusted proxy names the one before it.
  while (!xff.empty()) {
    const size_t comma = xff.rfind(',');
    std::string_view part = comma == std::string_view::npos ? xff : xff.substr(comma + 1);
    xff = comma == std::string_view::npos ? std::string_view{} : xff.substr(0, comma);
    auto ip = parseIp(part);
    // An unreadable entry ends the walk, and the last address read stands.
    if (!ip) break;
    client = *ip;
    // With the list "a, b, p" and p trusted, p is passed over and b is the answer; a is never
    // read, since b could have made it up.
    if (!trustedAddr(client, trusted)) break;
  }
  return client;
}

std::string netText(const Ip& a, int bits) {
  const int max = a.v4() ? 32 : 128;
  bits = std::clamp(bits, 0, max);
  Ip net = a;
  int keep = a.v4() ? 96 + bits : bits;
  for (int i = 0; i < 16; ++i, keep -= 8) {
    if (keep >= 8) continue;
    // The test for keep <= 0 clears the bytes wholly past the prefix and keeps the shift count
    // within 8.
    const auto mask = static_cast<uint8_t>(keep <= 0 ? 0 : 0xff << (8 - keep));
    net.b[i] = static_cast<uint8_t>(net.b[i] & mask);
  }
  // A full IPv4 address goes without a suffix, so the text equals Ip::str().
  if (a.v4() && bits == 32) return net.str();
  return net.str() + "/" + std::to_string(bits);
}

std::string addressKey(const Ip& a) {
  // A host can usually pick any address within its IPv6 /64, so the whole /64 counts as one
  // client.
  return netText(a, a.v4() ? 32 : 64);
}

std::vector<LimitKey> limitKeys(const Ip& a) {
  if (a.v4()) return {{a.str(), 1}};
  // The suffix keeps the three keys apart even when the extra bits are zero. The last one equals
  // addressKey(), as the single IPv4 key does, so both must change together.
  return {{netText(a, 48), kProviderScale}, {netText(a, 56), kSiteScale}, {netText(a, 64), 1}};
}

}  // namespace hub
