// The PROXY protocol header from a load balancer: both versions, every prefix of a header
// waiting for more, and the malformed ones refused.
#include "proxy_header.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using hub::parseIp;
using hub::parseProxyHeader;
using hub::ProxyHeader;

// Checks parseProxyHeader on whole, cut-off and malformed headers. Version 1 headers are written
// out as text lines; version 2 ones are put together by v2 from this signature, two type bytes, a
// length and an address block. One test takes well-formed headers and also cuts each at every
// length, the other holds input that must be refused at once. The size 12 is given because the
// signature holds a zero byte in fifth place, where a plain C string would end.
const std::string kSig("\r\n\r\n\0\r\nQUIT\n", 12);

// A version 2 header: command byte, family byte, then the address block as given.
std::string v2(unsigned char verCmd, unsigned char family, const std::string& body) {
  std::string h = kSig;
  h += static_cast<char>(verCmd);
  h += static_cast<char>(family);
  // The length goes high byte first, so 12 bytes give 00 0c and 1025 give 04 01. It is taken from
  // the body itself, so a shortened address block makes a complete header with too small a block,
  // not one still waiting for bytes.
  h += static_cast<char>(body.size() >> 8);
  h += static_cast<char>(body.size() & 0xff);
  return h + body;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

const std::string kTcp4 = bytes({203, 0, 113, 9, 10, 0, 0, 11, 0xc3, 0x50, 0x01, 0xbb});
// The IPv6 block has 16 + 16 + 4 = 36 bytes: source 2001:db8:1:2::7, destination ::1, then ports
// 4660 and 443.
std::string tcp6() {
  std::string a = bytes({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 7});
  std::string b(16, '\0');
  b[15] = 1;
  return a + b + bytes({0x12, 0x34, 0x01, 0xbb});
}

TEST(ProxyHeader, WellFormedHeadersNameTheClient) {
  const struct {
    std::string header;
    const char* source;  // nullptr: the balancer's own connection
  } cases[] = {
      {"PROXY TCP4 203.0.113.9 10.0.0.11 50000 443\r\n", "203.0.113.9"},
      {"PROXY TCP6 2001:db8:1:2::7 2001:db8::1 50000 443\r\n", "2001:db8:1:2::7"},
      {"PROXY TCP4 0.0.0.0 255.255.255.255 0 65535\r\n", "0.0.0.0"},
      {"PROXY UNKNOWN\r\n", nullptr},
      {"PROXY UNKNOWN ffff:: ffff:: 1 2\r\n", nullptr},
      {v2(0x21, 0x11, kTcp4), "203.0.113.9"},
      {v2(0x21, 0x21, tcp6()), "2001:db8:1:2::7"},
      // Optional fields after the addresses are skipped.
      {v2(0x21, 0x11, kTcp4 + bytes({0x04, 0x00, 0x03, 'a', 'b', 'c'})), "203.0.113.9"},
      // LOCAL (health checks): whatever the address block holds is not a client.
      {v2(0x20, 0x11, kTcp4), nullptr},
      {v2(0x20, 0x00, ""), nullptr},
      {v2(0x21, 0x00, ""), nullptr},
  };
  for (const auto& c : cases) {
    // Bytes of the request follow the header directly, so length has to stop at the header's own
    // end and must not count them.
    const std::string after = "GET / HTTP/1.1\r\n";
    const ProxyHeader h = parseProxyHeader(c.header + after);
    ASSERT_EQ(h.status, ProxyHeader::ok) << c.header;
    EXPECT_EQ(h.length, c.header.size()) << c.header;
    if (c.source) {
      ASSERT_TRUE(h.source) << c.header;
      EXPECT_EQ(*h.source, *parseIp(c.source)) << c.header;
    } else {
      EXPECT_FALSE(h.source) << c.header;
    }
    // Every shorter prefix waits for more; none is taken for a header or refused.
    for (size_t n = 0; n < c.header.size(); ++n) {
      // The cuts start at 0, so empty input also counts as incomplete.
      EXPECT_EQ(parseProxyHeader(c.header.substr(0, n)).status, ProxyHeader::incomplete)
          << c.header << " cut at " << n;
    }
  }
}

TEST(ProxyHeader, AnythingElseIsRefused) {
  // 42 characters and 70 spaces make 112 bytes, past the 107 a version 1 line may have. Without a
  // line end it is refused as well, since waiting for more could not make it valid.
  const std::string tooLong = "PROXY TCP4 203.0.113.9 10.0.0.11 50000 443" + std::string(70, ' ');
  const struct {
    std::string data;
    const char* what;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "a request without the header"},
      {"\x16\x03\x01\x02\x00", "a TLS hello without the header"},
      {"PROXY TCP4 203.0.113.9 10.0.0.11 50000\r\n", "a port missing"},
      {"PROXY TCP4 203.0.113.9 10.0.0.11 50000 443 1\r\n", "a field too many"},
      {"PROXY TCP4 203.0.113.9  10.0.0.11 50000 443\r\n", "two spaces"},
      {"PROXY TCP4 203.0.113.9 10.0.0.11 50000 65536\r\n", "a port over 65535"},
      {"PROXY TCP4 203.0.113.9 10.0.0.11 050000 443\r\n", "a port with a leading zero"},
      {"PROXY TCP4 203.0.113.9 10.0.0.11 5x 443\r\n", "a port not a number"},
      {"PROXY TCP4 2001:db8::1 10.0.0.11 1 443\r\n", "IPv6 under TCP4"},
      {"PROXY TCP6 203.0.113.9 2001:db8::1 1 443\r\n", "IPv4 under TCP6"},
      {"PROXY TCP6 ::ffff:203.0.113.9 2001:db8::1 1 443\r\n", "mapped IPv4 under TCP6"},
      {"PROXY TCP4 [203.0.113.9] 10.0.0.11 1 443\r\n", "brackets"},
      {"PROXY TCP4 host.example 10.0.0.11 1 443\r\n", "a name"},
      {"PROXY UDP4 203.0.113.9 10.0.0.11 1 443\r\n", "another protocol"},
      {"PROXY tcp4 203.0.113.9 10.0.0.11 1 443\r\n", "lower case"},
      {"PROXY TCP4 203.0.113.9 10.0.0.11 1 443\n\r\n", "a bare line feed"},
      {tooLong + "\r\n", "a line over 107 bytes"},
      {tooLong, "107 bytes and no line end"},
      {v2(0x11, 0x11, kTcp4), "version 1 in the binary form"},
      {v2(0x22, 0x11, kTcp4), "an unknown command"},
      {v2(0x21, 0x12, kTcp4), "UDP"},
      {v2(0x21, 0x31, std::string(216, 'u')), "a unix socket"},
      {v2(0x21, 0x11, kTcp4.substr(0, 11)), "an IPv4 block too short"},
      {v2(0x21, 0x21, tcp6().substr(0, 35)), "an IPv6 block too short"},
      {v2(0x21, 0x11, kTcp4 + std::string(1024 - 11, '\0')), "a header over the bound"},
      {kSig.substr(0, 5) + "X", "a broken signature"},
  };
  for (const auto& c : cases) {
    // The bound applies to the length after the 16 fixed bytes: 12 address bytes and 1013 zeros
    // make 1025 and are refused, while 12 and 1012 make 1024 and pass below.
    EXPECT_EQ(parseProxyHeader(c.data).status, ProxyHeader::bad) << c.what;
  }
  // At the bound exactly it is still a header.
  EXPECT_EQ(parseProxyHeader(v2(0x21, 0x11, kTcp4 + std::string(1024 - 12, '\0'))).status,
            ProxyHeader::ok);
}

}  // namespace
