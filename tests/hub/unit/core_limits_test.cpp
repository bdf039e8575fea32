// Every rate limit of the phone side, over the in-memory limiter and a still clock.
#include "hub_fixture.h"

namespace hub_test {
namespace {

using Limited = HubFixture;

std::string addr(int i) {
  return "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250);
}

// One pairing look-up from an address; returns the first answer and closes the phone.
json lookup(HubFixture& f, Core& core, const std::string& from, const std::string& hash) {
  Peer p;
  p.id = core.phoneOpened(*parseIp(from), p.link);
  core.phoneText(p.id, json({{"t", "open"}, {"pair", hash}}).dump());
  auto got = p.link->take();
  core.phoneClosed(p.id);
  (void)f;
  return got.at(0);
}

TEST_F(Limited, TenPairingLookupsPerAddressInTenMinutes) {
  Peer a = agent(pcId(1));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("123456")}});
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(lookup(*this, *core, "198.51.100.1", codeHash("00000" + std::to_string(i))),
              err("nocode"));
  }
  // The eleventh is refused even with the right code, and closes with 4429.
  Peer p = phone("198.51.100.1");
  phoneSays(p, {{"t", "open"}, {"pair", codeHash("123456")}});
  EXPECT_EQ(p.link->take(), std::vector<json>({err("rate")}));
  EXPECT_EQ(p.link->code, closeRate);
  // Another address is not affected; neither is this one ten minutes after its first.
  EXPECT_EQ(lookup(*this, *core, "198.51.100.2", codeHash("123456")), json({{"t", "ready"}}));
  time.advance(minutes(10));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("123456")}});
  EXPECT_EQ(lookup(*this, *core, "198.51.100.1", codeHash("123456")), json({{"t", "ready"}}));
}

TEST_F(Limited, PairingLookupsOfOneIpv6Slash64ShareTheirAllowance) {
  for (int i = 0; i < 10; ++i) {
    const auto ip = parseIp("2001:db8:1:2::" + std::to_string(i + 1));
    EXPECT_EQ(lookup(*this, *core, ip->str(), codeHash("000000")), err("nocode"));
  }
  EXPECT_EQ(lookup(*this, *core, "2001:db8:1:2:ffff::9", codeHash("000000")), err("rate"));
  EXPECT_EQ(lookup(*this, *core, "2001:db8:1:3::1", codeHash("000000")), err("nocode"));
}

TEST_F(Limited, FailedLookupsFromEverywhereShutNobodyOut) {
  Peer a = agent(pcId(1));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("123456")}});
  // A thousand wrong codes from a thousand addresses within a minute.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(lookup(*this, *core, addr(i), codeHash("99" + std::to_string(1000 + i))),
              err("nocode"))
        << i;
    if (i % 20 == 0) time.advance(seconds(1));
  }
  // The right code from anyone else still reaches the PC.
  EXPECT_EQ(lookup(*this, *core, "203.0.113.1", codeHash("123456")), json({{"t", "ready"}}));
}

TEST_F(Limited, Ipv6PairingLookupsCountPerSlash64Slash56AndSlash48) {
  // Ten per /64; forty per /56 (four /64s' worth); 160 per /48.
  const struct {
    std::string prefix;  // of a /64
    int count;           // look-ups from it
    int answered;        // of which answered
  } steps[] = {
      {"2001:db8:7:100:", 10, 10}, {"2001:db8:7:100:", 1, 0},  // the /64's own ten
      {"2001:db8:7:101:", 10, 10}, {"2001:db8:7:102:", 10, 10},
      {"2001:db8:7:1ff:", 10, 10},  // the /56 has had 40
      {"2001:db8:7:1fe:", 1, 0},    // a fresh /64 in it: refused
      {"2001:db8:7:200:", 10, 10},  // another /56 of the /48
  };
  for (const auto& st : steps) {
    int answered = 0;
    for (int i = 0; i < st.count; ++i) {
      const std::string ip = st.prefix + ":" + std::to_string(i + 1);
      if (lookup(*this, *core, ip, codeHash("000000")) != err("rate")) ++answered;
    }
    EXPECT_EQ(answered, st.answered) << st.prefix;
  }
  // Spread over many /56s of one /48, the /48 holds at 160.
  int answered = 0;
  for (int n = 0; n < 60; ++n) {
    for (int i = 0; i < 4; ++i) {
      const std::string ip =
          "2001:db8:7:" + std::to_string(30 + n) + "0" + std::to_string(i) + "::1";
      if (lookup(*this, *core, ip, codeHash("000000")) != err("rate")) ++answered;
    }
  }
  EXPECT_EQ(answered, 160 - 50);  // the /48 had 50 answered above; refusals count nothing
  // Another /48 is not touched.
  EXPECT_EQ(lookup(*this, *core, "2001:db8:8::1", codeHash("000000")), err("nocode"));
}

TEST_F(Limited, ThirtyOpensByPcPerMinutePerAddress) {
  Peer a = agent(pcId(1));
  for (int i = 0; i < 30; ++i) {
    Peer p = phone("198.51.100.1");
    phoneSays(p, {{"t", "open"}, {"pc", pcId(i % 2 ? 1 : 2)}});
    EXPECT_EQ(p.link->take().at(0)["t"], i % 2 ? "ready" : "err");
    core->phoneClosed(p.id);
  }
  Peer p = phone("198.51.100.1");
  phoneSays(p, {{"t", "open"}, {"pc", pcId(1)}});
  EXPECT_EQ(p.link->take(), std::vector<json>({err("rate")}));
  boundPhone(pcId(1), "198.51.100.2");
  time.advance(minutes(1));
  boundPhone(pcId(1), "198.51.100.1");
}

TEST_F(Limited, HelloOncePerTwoSecondsPerSocket) {
  Peer a = agent(pcId(1));
  Peer p = boundPhone(pcId(1));
  const json hello = {{"t", "to"}, {"m", {{"t", "hello"}, {"keyId", "K"}}}};
  phoneSays(p, hello);
  time.advance(seconds(2));
  phoneSays(p, hello);
  EXPECT_EQ(a.link->take().size(), 2u);
  time.advance(seconds(2) - milliseconds(1));
  phoneSays(p, hello);
  EXPECT_EQ(p.link->take(), std::vector<json>({err("rate")}));
  EXPECT_EQ(p.link->code, closeRate);
}

TEST_F(Limited, TwentyHellosPerMinutePerPcOverAllItsPhones) {
  Peer a = agent(pcId(1));
  Peer b = agent(pcId(2));
  std::vector<Peer> phones;
  for (int i = 0; i < 4; ++i) phones.push_back(boundPhone(pcId(1), addr(i)));
  const json hello = {{"t", "to"}, {"m", {{"t", "hello"}, {"keyId", "K"}}}};
  for (int i = 0; i < 20; ++i) {
    if (i % 4 == 0) time.advance(seconds(2));
    phoneSays(phones[static_cast<size_t>(i % 4)], hello);
  }
  EXPECT_EQ(a.link->take().size(), 20u);
  time.advance(seconds(2));
  phoneSays(phones[0], hello);
  EXPECT_EQ(phones[0].link->take(), std::vector<json>({err("rate")}));
  // Another pc has its own allowance.
  Peer other = boundPhone(pcId(2), addr(9));
  phoneSays(other, hello);
  EXPECT_EQ(b.link->take().size(), 1u);
}

TEST_F(Limited, AnswersOnlyFollowHellos) {
  Peer a = agent(pcId(1));
  Peer p = boundPhone(pcId(1));
  phoneSays(p, {{"t", "to"}, {"m", {{"t", "hello"}, {"keyId", "K"}}}});
  phoneSays(p, {{"t", "to"}, {"m", {{"t", "answer"}, {"sdp", "s"}, {"sig", "g"}}}});
  EXPECT_EQ(a.link->take().size(), 2u);
  phoneSays(p, {{"t", "to"}, {"m", {{"t", "answer"}, {"sdp", "s"}, {"sig", "g"}}}});
  EXPECT_EQ(p.link->take(), std::vector<json>({err("bad")}));
}

TEST_F(Limited, SixStatusQueriesPerMinutePerAddress) {
  for (int i = 0; i < 6; ++i) {
    Peer p = phone("198.51.100.1");
    phoneSays(p, {{"t", "status"}, {"pcs", json::array()}});
    EXPECT_EQ(p.link->take().at(0)["t"], "status");
  }
  Peer p = phone("198.51.100.1");
  phoneSays(p, {{"t", "status"}, {"pcs", json::array()}});
  EXPECT_EQ(p.link->take(), std::vector<json>({err("rate")}));
  EXPECT_EQ(p.link->code, closeRate);
  time.advance(minutes(1));
  Peer q = phone("198.51.100.1");
  phoneSays(q, {{"t", "status"}, {"pcs", json::array()}});
  EXPECT_EQ(q.link->take().at(0)["t"], "status");
}

// What an "ice" request gets: "turn" with credentials, "stun" for the STUN servers alone.
std::string iceAnswer(Core& core, const Peer& a) {
  a.link->take();  // what came before
  core.agentText(a.id, R"({"t":"ice"})");
  auto got = a.link->take();
  if (got.size() != 1 || got[0]["t"] != "ice") return "none";
  for (const auto& s : got[0]["servers"]) {
    if (s.contains("credential")) return "turn";
  }
  return "stun";
}

class Ice : public HubFixture {
 protected:
  Ice() {
    ice.stun = {"stun:t.example:3478"};
    ice.turn = {"turn:t.example:3478"};
    ice.turnSecret = "s3cret";
    rebuild();
  }
  Peer firstTime(const std::string& pc) {
    Peer p;
    p.id = core->agentOpened(pc, p.link, false);
    p.link->take();
    return p;
  }
};

TEST_F(Ice, TurnCredentialsOnlyOnceEarnedAndAFewAnHour) {
  // A pc on its first connection that no phone opened: STUN only.
  Peer a = firstTime(pcId(1));
  EXPECT_EQ(iceAnswer(*core, a), "stun");
  // A phone opened it: credentials.
  Peer p = talkingPhone(a, pcId(1));
  EXPECT_EQ(iceAnswer(*core, a), "turn");
  // A pc that authenticated before (its second connection) earns them by that.
  Peer b = agent(pcId(2));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(iceAnswer(*core, b), "turn") << i;
  // At most four an hour per pc, over its connections; then the STUN servers alone.
  Peer b2 = agent(pcId(2));
  EXPECT_EQ(iceAnswer(*core, b2), "turn");
  EXPECT_EQ(iceAnswer(*core, b2), "stun");
  time.advance(hours(1));
  EXPECT_EQ(iceAnswer(*core, b2), "turn");
  // A pairing phone opens it too.
  Peer c = firstTime(pcId(3));
  agentSays(c, {{"t", "code"}, {"hash", codeHash("123456")}});
  EXPECT_EQ(lookup(*this, *core, "203.0.113.5", codeHash("123456")), json({{"t", "ready"}}));
  EXPECT_EQ(iceAnswer(*core, c), "turn");
}

using Slots = HubFixture;

TEST_F(Slots, APhoneThatSaysNoHelloIsClosedAfterTenSeconds) {
  Peer a = agent(pcId(1));
  Peer quiet = boundPhone(pcId(1));
  const std::string quietSid = sidOf(quiet);
  Peer talking = talkingPhone(a, pcId(1), "198.51.100.8");
  agentSays(a, {{"t", "code"}, {"hash", codeHash("123456")}});
  Peer pairing = phone("198.51.100.9");
  phoneSays(pairing, {{"t", "open"}, {"pair", codeHash("123456")}});
  pairing.link->take();
  time.advance(seconds(10) - milliseconds(1));
  core->tick();
  EXPECT_FALSE(quiet.link->closed);
  time.advance(milliseconds(1));
  core->tick();
  EXPECT_EQ(quiet.link->take(), std::vector<json>({err("timeout")}));
  EXPECT_EQ(quiet.link->code, closeSilent);
  // The agent hears that it went; the others stay.
  EXPECT_EQ(a.link->take(), std::vector<json>({{{"t", "bye"}, {"sid", quietSid}}}));
  EXPECT_FALSE(talking.link->closed);
  EXPECT_FALSE(pairing.link->closed);
}

TEST_F(Slots, WhenFullANewerPhoneDisplacesTheOldestSilentOne) {
  limits.maxPhonesPerAgent = 3;
  rebuild();
  Peer a = agent(pcId(1));
  Peer talking = talkingPhone(a, pcId(1), "198.51.100.1");
  time.advance(seconds(1));
  Peer older = boundPhone(pcId(1), "198.51.100.2");
  time.advance(seconds(1));
  Peer newer = boundPhone(pcId(1), "198.51.100.3");
  // Full: a fourth phone takes the place of the oldest that has not said hello.
  Peer fourth = boundPhone(pcId(1), "198.51.100.4");
  EXPECT_EQ(older.link->take(), std::vector<json>({err("busy")}));
  EXPECT_EQ(older.link->code, closeBusy);
  EXPECT_FALSE(newer.link->closed);
  EXPECT_FALSE(talking.link->closed);
  // Once every phone has said hello, a newer one is refused.
  for (Peer* p : {&newer, &fourth}) {
    phoneSays(*p, {{"t", "to"}, {"m", {{"t", "hello"}, {"keyId", "K"}}}});
  }
  Peer fifth = phone("198.51.100.5");
  phoneSays(fifth, {{"t", "open"}, {"pc", pcId(1)}});
  EXPECT_EQ(fifth.link->take(), std::vector<json>({err("busy")}));
  EXPECT_FALSE(newer.link->closed);
  EXPECT_FALSE(fourth.link->closed);
}

TEST(MemoryLimiter, AFullTableDropsTheKeyUsedLeastRecently) {
  FakeTime time;
  MemoryLimiter lim(time, 3);
  auto take = [&](const std::string& k, int limit = 2) {
    bool r = false;
    lim.take(k, limit, seconds(10), [&](bool ok) { r = ok; });
    return r;
  };
  EXPECT_TRUE(take("a"));
  EXPECT_TRUE(take("a"));
  EXPECT_FALSE(take("a"));  // a is at its limit
  EXPECT_TRUE(take("b"));
  EXPECT_TRUE(take("c"));
  EXPECT_FALSE(take("a"));  // used last: a stays, at its limit
  EXPECT_TRUE(take("d"));   // full: a fresh key is admitted, b (least recent) goes
  EXPECT_LE(lim.keys(), 3u);
  EXPECT_FALSE(take("a"));  // still counted
  EXPECT_TRUE(take("b"));   // forgotten: counts from nothing
  EXPECT_TRUE(take("b"));
  EXPECT_FALSE(take("b"));
}

TEST(MemoryLimiter, FilledFromManyNetworksItStillAdmitsAFreshAddress) {
  FakeTime time;
  MemoryLimiter lim(time, 1000);
  Limits limits;
  auto upgrade = [&](const std::string& ip) {
    bool r = false;
    takeEach(lim, "agentup:", limitKeys(*parseIp(ip)), limits.agentUpgradesPerAddr,
             limits.agentUpgradeWindow, [&](bool ok) { r = ok; });
    return r;
  };
  // Upgrades from 2,000 /64s across 2,000 /48s, all within one window.
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(upgrade("2001:db8:" + std::to_string(1000 + i) + "::1")) << i;
  }
  EXPECT_TRUE(upgrade("2001:db9::1"));
  EXPECT_TRUE(upgrade("198.51.100.1"));
  EXPECT_LE(lim.keys(), 1000u);
}

TEST(MemoryLimiter, FlagsHoldForTheirTimeAndArePurged) {
  FakeTime time;
  MemoryLimiter lim(time);
  auto flagged = [&](const std::string& k) {
    bool r = false;
    lim.flag(k, [&](bool f) { r = f; });
    return r;
  };
  lim.setFlag("ban:x", seconds(10));
  EXPECT_TRUE(flagged("ban:x"));
  EXPECT_FALSE(flagged("ban:y"));
  time.advance(seconds(10));
  EXPECT_FALSE(flagged("ban:x"));
  lim.setFlag("ban:z", seconds(5));
  lim.take("k", 1, seconds(5), [](bool) {});
  EXPECT_EQ(lim.keys(), 2u);
  time.advance(seconds(5));
  lim.purge();
  EXPECT_EQ(lim.keys(), 0u);
}

}  // namespace
}  // namespace hub_test
