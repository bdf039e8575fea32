// Parsers of outside input, client addresses and the TURN credentials.
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "hub_fixture.h"
#include "ice.h"

namespace hub_test {
namespace {

// Feeds fixed input to the hub's parsers and small helpers and compares what comes back: TURN
// credentials, agent and phone frames, the target of an upgrade request, forwarded client
// addresses and the configuration. The tests share no state, and the longer ones loop over a table
// and name the failing row in their output. The TURN credential is computed over the text
// turnUsername builds, an expiry time followed by a label. The configuration test also needs a
// real secret file, whose mode it changes as it goes.
TEST(Turn, CredentialMatchesTheSharedSecretTestVector) {
  EXPECT_EQ(turnCredential("example-static-auth-secret", "1735689600:agent-3f9c"),
            "677HajiMlASM0HnnGcSMjCDNtmc=");
  EXPECT_EQ(turnUsername(1735689600, "agent-3f9c"), "1735689600:agent-3f9c");
  EXPECT_EQ(turnLabel(pcId(1)).size(), 12u);
  // The label is the part of the TURN username that tells pcs apart, so two pcs must not share
  // one.
  EXPECT_NE(turnLabel(pcId(1)), turnLabel(pcId(2)));
}

TEST(Turn, IceListFormsWithAndWithoutServers) {
  IceSettings s;
  EXPECT_EQ(iceServers(s, pcId(1), 1000), json::array());
  s.turn = {"turn:t.example:3478"};
  EXPECT_EQ(iceServers(s, pcId(1), 1000), json::array());  // TURN without a secret: nothing
  s.turnSecret = "s3cret";
  const json l = iceServers(s, pcId(1), 1000);
  ASSERT_EQ(l.size(), 1u);
  // The username starts with its expiry, the time passed in plus 36 hours: 1000 + 129600 = 130600,
  // then a colon and the pc's label.
  EXPECT_EQ(l[0]["username"], std::to_string(1000 + 36 * 3600) + ":" + turnLabel(pcId(1)));
}

// A message of an unknown type is usable and comes back as other, while a known type with a
// missing or mistyped field is refused whole. The 64 F's have the length of a SHA-256 in hex, so
// the right length alone does not make a hash acceptable.
TEST(AgentFrames, OnlyWellFormedMessagesAreUsed) {
  const struct {
    std::string text;
    bool usable;
    // Compared only when usable is true, so the refused rows leave it as {}.
    AgentMsg::Type type;
  } cases[] = {
      {R"({"t":"ping"})", true, AgentMsg::ping},
      {R"({"t":"ice"})", true, AgentMsg::ice},
      {R"({"t":"code","hash":")" + codeHash("1") + R"("})", true, AgentMsg::code},
      {R"({"t":"code","hash":")" + std::string(64, 'F') + R"("})", false, {}},
      {R"({"t":"code","hash":"abc"})", false, {}},
      {R"({"t":"code"})", false, {}},
      {R"({"t":"to","sid":"s","m":{"t":"offer"}})", true, AgentMsg::to},
      {R"({"t":"to","sid":"s","m":"offer"})", false, {}},
      {R"({"t":"to","sid":5,"m":{}})", false, {}},
      {R"({"t":"to","m":{}})", false, {}},
      {R"({"t":"whatever"})", true, AgentMsg::other},
      {R"({"t":1})", false, {}},
      {R"(["t","ping"])", false, {}},
      {"{", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parseAgentMsg(c.text);
    // A mismatch here ends the whole test, so the rows after the failing one are not run.
    ASSERT_EQ(m.has_value(), c.usable);
    if (m) {
      EXPECT_EQ(m->type, c.type);
    }
  }
}

// Unlike the agent parser, which returns an empty optional, this one reports a refusal through the
// type bad, so the type has to be looked at first. An open needs a pc or a pair hash, and the m of
// a to message must be an object.
TEST(PhoneFrames, OpenStatusToAndPing) {
  EXPECT_EQ(parsePhoneMsg(R"({"t":"open","pc":")" + pcId(1) + R"("})").type, PhoneMsg::openPc);
  EXPECT_EQ(parsePhoneMsg(R"({"t":"open","pair":")" + codeHash("1") + R"("})").type,
            PhoneMsg::openPair);
  EXPECT_EQ(parsePhoneMsg(R"({"t":"open"})").type, PhoneMsg::bad);
  EXPECT_EQ(parsePhoneMsg(R"({"t":"ping"})").type, PhoneMsg::ping);
  EXPECT_EQ(parsePhoneMsg(R"({"t":"to","m":{}})").type, PhoneMsg::to);
  EXPECT_EQ(parsePhoneMsg(R"({"t":"to","m":[]})").type, PhoneMsg::bad);
  const auto st = parsePhoneMsg(R"({"t":"status","pcs":["a","b"]})");
  EXPECT_EQ(st.type, PhoneMsg::status);
  EXPECT_EQ(st.pcs, std::vector<std::string>({"a", "b"}));
  // Deep nesting is refused before it is parsed; brackets inside strings do not count.
  EXPECT_EQ(parsePhoneMsg(R"({"t":"to","m":{"x":")" + std::string(100, '[') + R"("}})").type,
            PhoneMsg::to);
  EXPECT_EQ(
      parsePhoneMsg(R"({"t":"to","m":)" + std::string(40, '[') + std::string(40, ']') + "}").type,
      PhoneMsg::bad);
}

// Only a plus sent bare means a space: a%2Bb+c gives a+b c, and replacing pluses after decoding
// the escapes would give a b c instead. The empty piece between two ampersands is dropped, but a
// name with an empty value is kept.
TEST(UpgradeTarget, PathAndFormDecodedQuery) {
  auto t = parseTarget("/ws/agent?key=a%2Bb+c&pc=x&&empty=");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/ws/agent");
  EXPECT_EQ(t->query, (std::vector<std::pair<std::string, std::string>>{
                          {"key", "a+b c"}, {"pc", "x"}, {"empty", ""}}));
  EXPECT_FALSE(parseTarget("ws/agent"));
  EXPECT_FALSE(parseTarget("/ws/agent?key=%2"));
  EXPECT_FALSE(parseTarget("/ws/agent?key=%zz"));
  // %61 is a valid escape for the letter a, yet the target is refused rather than decoded to
  // /ws/agent.
  EXPECT_FALSE(parseTarget("/ws/%61gent"));
  std::string many = "/ws/agent?";
  for (int i = 0; i < 17; ++i) many += "a=1&";
  EXPECT_FALSE(parseTarget(many));
}

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromTrustedProxies) {
  const std::vector<Cidr> trusted = {*parseCidr("127.0.0.1"), *parseCidr("10.0.0.0/8"),
                                     *parseCidr("fd00::/8")};
  const struct {
    const char* peer;
    const char* xff;
    const char* client;
  } cases[] = {
      {"198.51.100.1", "203.0.113.5", "198.51.100.1"},  // not a proxy: header ignored
      {"127.0.0.1", "203.0.113.5", "203.0.113.5"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "1.2.3.4, 203.0.113.5", "203.0.113.5"},   // the left is the client's word
      {"127.0.0.1", "203.0.113.5, 10.1.2.3", "203.0.113.5"},  // through two proxies
      // Two fields joined: the client's own, then the one its proxy added.
      {"127.0.0.1", "198.51.100.9,203.0.113.5", "203.0.113.5"},
      {"10.0.0.2", " 2001:db8::1 ", "2001:db8::1"},
      {"fd00::1", "203.0.113.5", "203.0.113.5"},
      {"127.0.0.1", "garbage", "127.0.0.1"},
      {"::ffff:127.0.0.1", "203.0.113.5", "203.0.113.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.peer) + " / " + c.xff);
    EXPECT_EQ(clientAddress(*parseIp(c.peer), c.xff, trusted).str(), c.client);
  }
}

// An IPv6 host commonly has a whole /64 to pick addresses from, so counting single addresses would
// let it start afresh with each new one. The aaaa and bbbb addresses differ only in their lower 64
// bits and share a key; the one with 3 as its fourth group does not.
TEST(ClientAddress, LimitsCountIpv4PerAddressAndIpv6PerSlash64) {
  EXPECT_EQ(addressKey(*parseIp("198.51.100.7")), "198.51.100.7");
  EXPECT_EQ(addressKey(*parseIp("2001:db8:1:2:aaaa::1")), "2001:db8:1:2::/64");
  EXPECT_EQ(addressKey(*parseIp("2001:db8:1:2:bbbb::9")), "2001:db8:1:2::/64");
  EXPECT_NE(addressKey(*parseIp("2001:db8:1:3::1")), "2001:db8:1:2::/64");
  EXPECT_FALSE(parseCidr("10.0.0.0/33"));
  EXPECT_FALSE(parseIp("999.1.1.1"));
}

TEST(Config, ParsesAndRefusesWhatIsUnsafe) {
  // The process id keeps test runs going on at the same time from sharing one file.
  const std::string secretFile = ::testing::TempDir() + "/turn-secret-" + std::to_string(getpid());
  {
    std::FILE* f = std::fopen(secretFile.c_str(), "w");
    std::fputs("s3cret\n", f);
    std::fclose(f);
  }
  // fopen leaves the mode to the umask, which often lets others read the file, and parseConfig
  // would then refuse it.
  chmod(secretFile.c_str(), 0600);
  Config c;
  const std::string ok = R"({"listen":[{"addr":"127.0.0.1:8080"},{"addr":"0.0.0.0:443","tls":true}],
    "publicURL":"https://hub.example/","tlsCert":"c.pem","tlsKey":"k.pem","dataDir":"/var/lib/h",
    "stun":["stun:t.example:3478"],"turn":["turn:t.example:3478"],"turnSecretFile":")" +
                         secretFile + R"(","trustedProxies":["127.0.0.1"],
    "limits":{"maxPhonesPerAgent":2,"silentDrop":30}})";
  // parseConfig returns the error text, empty on success. Its second argument is the folder that
  // relative paths such as c.pem are resolved against.
  ASSERT_EQ(parseConfig(ok, "/etc/h", c), "");
  // The trailing slash is dropped, so paths appended to the URL do not get a double one.
  EXPECT_EQ(c.publicURL, "https://hub.example");
  EXPECT_EQ(c.hubAddress(), "wss://hub.example");
  EXPECT_EQ(c.appURL(), "https://hub.example/remote/app");
  EXPECT_EQ(c.tlsCert, "/etc/h/c.pem");
  // The line feed that ends the file is not part of the secret.
  EXPECT_EQ(c.ice.turnSecret, "s3cret");
  EXPECT_EQ(c.limits.maxPhonesPerAgent, 2u);
  EXPECT_EQ(c.limits.silentDrop, seconds(30));
  EXPECT_FALSE(c.listen[0].proxy);
  Config p;
  ASSERT_EQ(parseConfig(R"({"listen":[{"addr":"127.0.0.1:80","proxy":true}],
    "publicURL":"https://h","trustedProxies":["127.0.0.1"]})",
                        "/", p),
            "");
  EXPECT_TRUE(p.listen[0].proxy);
  // A configuration that sets a global pairing lock-out, which the hub does not have, loads.
  Config old;
  EXPECT_EQ(parseConfig(R"({"listen":[{"addr":"127.0.0.1:80"}],"publicURL":"https://h",
    "limits":{"pairFailGlobal":200,"pairFailWindow":600,"pairLockout":300}})",
                        "/", old),
            "");
  // Any error text passes, whichever rule it came from, so a new row should break just one thing
  // in a configuration that otherwise loads.
  const struct {
    const char* name;
    std::string text;
  } bad[] = {
      {"plain on a public address",
       R"({"listen":[{"addr":"0.0.0.0:80"}],"publicURL":"https://h"})"},
      {"tls without files",
       R"({"listen":[{"addr":"0.0.0.0:443","tls":true}],"publicURL":"https://h"})"},
      {"no public URL", R"({"listen":[{"addr":"127.0.0.1:80"}]})"},
      {"a path in the URL", R"({"listen":[{"addr":"127.0.0.1:80"}],"publicURL":"https://h/x"})"},
      {"unknown limit",
       R"({"listen":[{"addr":"127.0.0.1:80"}],"publicURL":"https://h","limits":{"x":1}})"},
      {"agent frames over 1 MiB",
       R"({"listen":[{"addr":"127.0.0.1:80"}],"publicURL":"https://h","limits":{"agentFrameMax":2000000}})"},
      {"turn without a secret",
       R"({"listen":[{"addr":"127.0.0.1:80"}],"publicURL":"https://h","turn":["turn:x:1"]})"},
      {"bad policy",
       R"({"listen":[{"addr":"127.0.0.1:80"}],"publicURL":"https://h","registration":"maybe"})"},
      {"a balancer's listener with no balancer trusted",
       R"({"listen":[{"addr":"127.0.0.1:80","proxy":true}],"publicURL":"https://h"})"},
      {"proxy not true or false",
       R"({"listen":[{"addr":"127.0.0.1:80","proxy":1}],"publicURL":"https://h",
           "trustedProxies":["127.0.0.1"]})"},
      {"redis on a public address",
       R"({"listen":[{"addr":"127.0.0.1:80"}],"publicURL":"https://h","instance":"a",
           "redis":"203.0.113.5:6379"})"},
      {"redis on a link-local address",
       R"({"listen":[{"addr":"127.0.0.1:80"}],"publicURL":"https://h","instance":"a",
           "redis":"[fe80::1]:6379"})"},
      {"a redis password without redis",
       R"({"listen":[{"addr":"127.0.0.1:80"}],"publicURL":"https://h",
           "redisPasswordFile":"/nonexistent"})"},
      {"a redis password file that is not there",
       R"({"listen":[{"addr":"127.0.0.1:80"}],"publicURL":"https://h","instance":"a",
           "redis":"10.0.0.5:6379","redisPasswordFile":"/nonexistent"})"},
      {"an unknown listener setting",
       R"({"listen":[{"addr":"127.0.0.1:80","proxied":true}],"publicURL":"https://h"})"},
  };
  for (const auto& b : bad) {
    // A fresh Config for each row, so nothing an earlier row filled in can affect this one.
    Config x;
    EXPECT_NE(parseConfig(b.text, "/", x), "") << b.name;
  }
  // A secret file others can read is refused.
  chmod(secretFile.c_str(), 0644);
  Config y;
  // The same text loaded above; only the file's mode differs, and the error has to name the mode
  // that is wanted.
  EXPECT_NE(parseConfig(ok, "/etc/h", y).find("0600"), std::string::npos);
  // Redis on loopback, private and unique local addresses or a unix socket, its password from
  // a file no one else may read.
  chmod(secretFile.c_str(), 0600);
  for (const char* r : {"127.0.0.1:6379", "10.1.2.3:6379", "172.31.0.1:6379", "192.168.1.1:6379",
                        "[fd12::5]:6379", "[::1]:6379", "unix:/run/redis/redis.sock"}) {
    Config x;
    EXPECT_EQ(
        parseConfig(std::string(R"({"listen":[{"addr":"127.0.0.1:80"}],"publicURL":"https://h",
      "instance":"a","redis":")") +
                        r + R"(","redisPasswordFile":")" + secretFile + R"("})",
                    "/", x),
        "")
        << r;
    EXPECT_EQ(x.redisPassword, "s3cret") << r;
  }
  // Plain on a public address when said explicitly.
  Config z;
  // Without plainPublic this is the first refused row of the table above.
  EXPECT_EQ(parseConfig(
                R"({"listen":[{"addr":"0.0.0.0:80"}],"publicURL":"https://h","plainPublic":true})",
                "/", z),
            "");
  std::remove(secretFile.c_str());
}

}  // namespace
}  // namespace hub_test
