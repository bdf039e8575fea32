// Addresses of the hub link: parsing, the escaping of the credential, which hub addresses
// may be dialled in clear and which app address the panel shows.
#include "hub_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tovi;

namespace {

TEST(ParseUrl, PartsDefaultsAndHostHeader) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* port;
    const char* target;
    bool tls;
    const char* hostHeader;
    const char* hostPort;
  };
  const std::vector<Case> cases = {
      {"wss://hub.example.org", "wss", "hub.example.org", "443", "/", true, "hub.example.org",
       "hub.example.org:443"},
      {"WS://127.0.0.1:9000/ws/agent?key=a#frag", "ws", "127.0.0.1", "9000", "/ws/agent?key=a",
       false, "127.0.0.1:9000", "127.0.0.1:9000"},
      {"https://[::1]:8443?x=1", "https", "::1", "8443", "/?x=1", true, "[::1]:8443", "[::1]:8443"},
      {"http://[fe80::1]", "http", "fe80::1", "80", "/", false, "[fe80::1]", "[fe80::1]:80"},
      // User-info is dropped, up to the last "@".
      {"http://user:pw@h.example/p", "http", "h.example", "80", "/p", false, "h.example",
       "h.example:80"},
      {"wss://a@b@h.example:444", "wss", "h.example", "444", "/", true, "h.example:444",
       "h.example:444"},
      // The scheme's own port is left out of the Host header, another scheme's is kept.
      {"https://h.example:443/", "https", "h.example", "443", "/", true, "h.example",
       "h.example:443"},
      {"https://h.example:80/", "https", "h.example", "80", "/", true, "h.example:80",
       "h.example:80"},
      {"ws://h.example#x/y", "ws", "h.example", "80", "/", false, "h.example", "h.example:80"},
      {"wss://h.example:", "wss", "h.example", "443", "/", true, "h.example", "h.example:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto u = parseUrl(c.in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->hostHeader(), c.hostHeader);
    EXPECT_EQ(u->hostPort(), c.hostPort);
  }
}

TEST(ParseUrl, WhatIsNoAddress) {
  for (const char* in :
       {"", "h.example", "ftp://h.example", "wss:/h.example", "wss://", "wss://:443", "wss://user@",
        "wss://[::1", "wss://[::1]x", "wss://[::1]:44x", "wss://h.example:80a",
        "wss://h.example:-1", "wss://h.example: 1"}) {
    EXPECT_FALSE(parseUrl(in)) << in;
  }
}

TEST(FormEscape, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"azAZ09-_.~", "azAZ09-_.~"},
      {"a b", "a+b"},
      {"a+b", "a%2Bb"},
      {"k/y?c=d&e#f%", "k%2Fy%3Fc%3Dd%26e%23f%25"},
      {std::string("\x00\xff", 2), "%00%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(formEscape(in), want) << in;
}

TEST(AppAddress, OnlyTheHubsOwnHostOrTheBuiltInOne) {
  struct Case {
    const char* hub;
    const char* told;
    const char* want;
  };
  const char* builtIn = "app.example";
  const std::vector<Case> cases = {
      // The hub's own host, any port or path.
      {"wss://hub.example.org", "https://hub.example.org/remote/app",
       "https://hub.example.org/remote/app"},
      {"wss://hub.example.org", "https://HUB.example.org:8443/x/",
       "https://HUB.example.org:8443/x/"},
      {"wss://hub.example.org/base", "https://hub.example.org/remote/app",
       "https://hub.example.org/remote/app"},
      // The build's own app host.
      {"wss://hub.example.org", "https://app.example/remote/app", "https://app.example/remote/app"},
      // User-info, another host, a host that only starts or ends like it, not https.
      {"wss://hub.example.org", "https://hub.example.org@evil.example/remote/app",
       "https://hub.example.org/remote/app"},
      {"wss://hub.example.org", "https://user@hub.example.org/remote/app",
       "https://hub.example.org/remote/app"},
      {"wss://hub.example.org", "https://evil.example/remote/app",
       "https://hub.example.org/remote/app"},
      {"wss://hub.example.org", "https://hub.example.org.evil.example/remote/app",
       "https://hub.example.org/remote/app"},
      {"wss://hub.example.org", "https://evilhub.example.org/remote/app",
       "https://hub.example.org/remote/app"},
      {"wss://hub.example.org", "http://hub.example.org/remote/app",
       "https://hub.example.org/remote/app"},
      {"wss://hub.example.org", "https://hub.example.org\\@evil.example/",
       "https://hub.example.org/remote/app"},
      {"wss://hub.example.org", "", "https://hub.example.org/remote/app"},
      // The hub's port is kept when it is not the default.
      {"wss://hub.example.org:8443", "https://evil.example/",
       "https://hub.example.org:8443/remote/app"},
      {"wss://hub.example.org:443", "", "https://hub.example.org/remote/app"},
      {"wss://[2001:db8::1]:8443", "https://[2001:db8::1]:8443/remote/app",
       "https://[2001:db8::1]:8443/remote/app"},
      {"wss://[2001:db8::1]", "https://evil.example/", "https://[2001:db8::1]/remote/app"},
      // A hub on this machine (local mode): phones reach it at a network address.
      {"ws://127.0.0.1:8080", "https://192.168.1.5:8080/remote/app",
       "https://192.168.1.5:8080/remote/app"},
      {"ws://127.0.0.1:8080", "https://a@192.168.1.5:8080/remote/app",
       "https://127.0.0.1:8080/remote/app"},
      {"ws://127.0.0.1:8080", "", "https://127.0.0.1:8080/remote/app"},
      // No hub address: the built-in one.
      {"", "https://evil.example/remote/app", "https://app.example/remote/app"},
      {"not an address", "", "https://app.example/remote/app"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(appAddressFor(c.hub, c.told, builtIn), c.want) << c.hub << " | " << c.told;
  }
}

TEST(HubAddress, PlainWebSocketsOnlyToThisMachine) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"ws://127.0.0.1:8080", true},
      {"ws://127.255.3.4", true},
      {"ws://localhost:8080", true},
      {"ws://LocalHost", true},
      {"ws://[::1]:8080", true},
      {"WS://127.0.0.1", true},
      {"wss://198.18.0.2:8080", true},
      {"wss://hub.example.org", true},
      {"ws://198.18.0.2:8080", false},
      {"ws://hub.example.org", false},
      {"ws://128.0.0.1", false},
      {"ws://[::2]", false},
      {"ws://localhost.evil.example", false},
      {"ws://127.0.0.1.evil.example", false},
      {"ws://[::ffff:198.18.0.2]", false},
      {"ws://0.0.0.0", false},
      {"ws://user@127.0.0.1@evil.example", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(hubAddressAllowed(url), ok) << url;
}

}  // namespace
