#include "proxy_header.h"

#include <algorithm>
#include <cstring>

namespace hub {

namespace {

constexpr std::string_view kV2Sig("\r\n\r\n\0\r\nQUIT\n", 12);
constexpr std::string_view kV1Sig = "PROXY ";

ProxyHeader fail() {
  return {ProxyHeader::bad, 0, std::nullopt};
}

// The next field of a version 1 line, up to a single space (or the end).
std::string_view field(std::string_view& line) {
  const size_t sp = line.find(' ');
  std::string_view f = line.substr(0, sp);
  line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
  return f;
}

bool isPort(std::string_view s) {
  if (s.empty() || s.size() > 5) return false;
  unsigned n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  return n <= 65535 && (s.size() == 1 || s[0] != '0');
}

ProxyHeader parseV1(std::string_view data) {
  const size_t end = data.substr(0, kProxyV1Max).find("\r\n");
  if (end == std::string_view::npos) {
    return data.size() >= kProxyV1Max ? fail() : ProxyHeader{};
  }
  std::string_view line = data.substr(kV1Sig.size(), end - kV1Sig.size());
  ProxyHeader h{ProxyHeader::ok, end + 2, std::nullopt};
  const std::string_view proto = field(line);
  // UNKNOWN: the balancer's own connection; the rest of the line is to be ignored.
  if (proto == "UNKNOWN") return h;
  if (proto != "TCP4" && proto != "TCP6") return fail();
  const std::string_view src = field(line), dst = field(line), sport = field(line);
  const std::string_view dport = line;
  if (!isPort(sport) || !isPort(dport) || dport.find(' ') != std::string_view::npos) {
    return fail();
  }
  // Addresses as written by a balancer: no brackets, no spaces, the family it names.
  for (std::string_view a : {src, dst}) {
    if (a.empty() || a.find_first_of("[] \t") != std::string_view::npos) return fail();
  }
  auto s = parseIp(src);
  auto d = parseIp(dst);
  const bool v4 = proto == "TCP4";
  if (!s || !d || s->v4() != v4 || d->v4() != v4) return fail();
  // An IPv4-mapped address written as IPv6 is not what TCP6 means.
  if (!v4 && (src.find('.') != std::string_view::npos || dst.find('.') != std::string_view::npos)) {
    return fail();
  }
  h.source = *s;
  return h;
}

ProxyHeader parseV2(std::string_view data) {
  if (data.size() < 16) return {};
  const auto u = [&](size_t i) { return static_cast<unsigned char>(data[i]); };
  const unsigned verCmd = u(12), family = u(13);
  const size_t len = (static_cast<size_t>(u(14)) << 8) | u(15);
  if ((verCmd >> 4) != 2) return fail();
  const unsigned cmd = verCmd & 0xF;
  if (cmd > 1) return fail();
  if (16 + len > kProxyV2Max) return fail();
  if (data.size() < 16 + len) return {};
  ProxyHeader h{ProxyHeader::ok, 16 + len, std::nullopt};
  if (cmd == 0) return h;  // LOCAL: the balancer's own (health checks); addresses ignored
  const unsigned char* a = reinterpret_cast<const unsigned char*>(data.data()) + 16;
  switch (family) {
    case 0x00:  // UNSPEC: an unknown protocol; accounted to the balancer
      return h;
    case 0x11: {  // TCP over IPv4: source, destination (4 each), ports
      if (len < 12) return fail();
      Ip ip;
      ip.b[10] = ip.b[11] = 0xff;
      std::memcpy(ip.b + 12, a, 4);
      h.source = ip;
      return h;
    }
    case 0x21: {  // TCP over IPv6: source, destination (16 each), ports
      if (len < 36) return fail();
      Ip ip;
      std::memcpy(ip.b, a, 16);
      h.source = ip;
      return h;
    }
    default:  // UDP, unix sockets: nothing this hub is reached through
      return fail();
  }
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view data) {
  if (data.empty()) return {};
  const bool v1 = data[0] == 'P';
  const std::string_view sig = v1 ? kV1Sig : kV2Sig;
  const size_t n = std::min(data.size(), sig.size());
  if (data.substr(0, n) != sig.substr(0, n)) return fail();
  if (data.size() < sig.size()) return {};
  return v1 ? parseV1(data) : parseV2(data);
}

}  // namespace hub
