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
  p.id = core.phoneOpened(from, p.link);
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
    EXPECT_EQ(lookup(*this, *core, addressKey(*ip), codeHash("000000")), err("nocode"));
  }
  EXPECT_EQ(lookup(*this, *core, addressKey(*parseIp("2001:db8:1:2:ffff::9")), codeHash("000000")),
            err("rate"));
  EXPECT_EQ(lookup(*this, *core, addressKey(*parseIp("2001:db8:1:3::1")), codeHash("000000")),
            err("nocode"));
}

TEST_F(Limited, GlobalFailureCapLocksPairingForEveryone) {
  Peer a = agent(pcId(1));
  // 200 failed look-ups from 200 addresses, one a second.
  const TimePoint firstFail = time.t;
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(lookup(*this, *core, addr(i), codeHash("999999")), err("nocode")) << i;
    time.advance(seconds(1));
  }
  agentSays(a, {{"t", "code"}, {"hash", codeHash("123456")}});
  // Now every look-up is refused, from a fresh address and with a live code.
  EXPECT_EQ(lookup(*this, *core, "203.0.113.1", codeHash("123456")), err("rate"));
  time.advance(minutes(5) - seconds(1));
  EXPECT_EQ(lookup(*this, *core, "203.0.113.2", codeHash("123456")), err("rate"));
  // The lock-out ended, but the failures are still within their ten minutes: locked again.
  time.advance(seconds(1));
  EXPECT_EQ(lookup(*this, *core, "203.0.113.3", codeHash("123456")), err("rate"));
  // Once the failures left their window and the second lock-out ended, pairing works again.
  time.t = firstFail + seconds(200) + minutes(10) + seconds(1);
  agentSays(a, {{"t", "code"}, {"hash", codeHash("123456")}});
  EXPECT_EQ(lookup(*this, *core, "203.0.113.4", codeHash("123456")), json({{"t", "ready"}}));
}

TEST_F(Limited, AnyNumberOfAttackersGetAtMostTwoHundredGuessesPerTenMinutes) {
  Peer a = agent(pcId(1));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("123456")}});
  // One attempt a second from ever new addresses for an hour: count the look-ups that were
  // answered (not refused) within each ten-minute span.
  std::vector<TimePoint> answered;
  for (int i = 0; i < 3600; ++i) {
    time.advance(seconds(1));
    const json r = lookup(*this, *core, addr(i), codeHash("99" + std::to_string(1000 + i % 8000)));
    if (r != err("rate")) answered.push_back(time.t);
  }
  size_t worst = 0;
  for (size_t i = 0; i < answered.size(); ++i) {
    size_t n = 0;
    for (size_t j = i; j < answered.size() && answered[j] - answered[i] < minutes(10); ++j) ++n;
    worst = std::max(worst, n);
  }
  EXPECT_EQ(worst, 200u);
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

TEST(MemoryLimiter, BoundsItsKeysAndRefusesWhenFull) {
  FakeTime time;
  MemoryLimiter lim(time, 3);
  auto take = [&](const std::string& k) {
    bool r = false;
    lim.take(k, 5, seconds(10), [&](bool ok) { r = ok; });
    return r;
  };
  EXPECT_TRUE(take("a"));
  EXPECT_TRUE(take("b"));
  EXPECT_TRUE(take("c"));
  EXPECT_FALSE(take("d"));  // full: a new key is over the limit
  EXPECT_TRUE(take("a"));   // known keys still count
  time.advance(seconds(10));
  EXPECT_TRUE(take("d"));  // expired keys were purged to make room
  EXPECT_LE(lim.keys(), 3u);
}

}  // namespace
}  // namespace hub_test
