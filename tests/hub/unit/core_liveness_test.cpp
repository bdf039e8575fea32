// Keep-alive and silence, over a clock that moves only when told.
#include "hub_fixture.h"

namespace hub_test {
namespace {

using Liveness = HubFixture;
const json kPong = {{"t", "pong"}};

TEST_F(Liveness, EveryAgentPingIsAnsweredAtOnce) {
  Peer a = agent(pcId(1));
  for (int i = 0; i < 3; ++i) {
    time.advance(seconds(25));
    agentSays(a, {{"t", "ping"}});
    // Same instant: no tick needed, nothing waits.
    EXPECT_EQ(a.link->take(), std::vector<json>({kPong}));
  }
}

TEST_F(Liveness, QuietAgentGetsAPongAfterSixtySeconds) {
  Peer a = agent(pcId(1));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("123456")}});  // no reply
  for (int s = 1; s < 60; ++s) {
    time.advance(seconds(1));
    core->tick();
  }
  EXPECT_TRUE(a.link->sent.empty());
  time.advance(seconds(1));
  core->tick();
  EXPECT_EQ(a.link->take(), std::vector<json>({kPong}));
  // Anything sent to the agent restarts the 60 s: a relayed phone message here.
  Peer p = boundPhone(pcId(1));
  time.advance(seconds(30));
  phoneSays(p, {{"t", "to"}, {"m", {{"t", "hello"}, {"keyId", "K"}}}});
  a.link->take();
  time.advance(seconds(59));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("123456")}});
  core->tick();
  EXPECT_TRUE(a.link->sent.empty());
  time.advance(seconds(1));
  core->tick();
  EXPECT_EQ(a.link->take(), std::vector<json>({kPong}));
}

TEST_F(Liveness, SilentPeersAreDroppedAtSeventyFiveSeconds) {
  Peer a = agent(pcId(1));
  Peer p = talkingPhone(a, pcId(1));
  Peer lonely = phone();
  const std::string sid = sidOf(p);
  time.advance(seconds(75) - milliseconds(1));
  core->tick();
  EXPECT_FALSE(a.link->closed);
  EXPECT_FALSE(p.link->closed);
  EXPECT_FALSE(lonely.link->closed);
  time.advance(milliseconds(1));
  core->tick();
  EXPECT_TRUE(a.link->closed);
  EXPECT_EQ(a.link->code, closeSilent);
  EXPECT_TRUE(lonely.link->closed);
  EXPECT_TRUE(p.link->closed);
  EXPECT_EQ(core->agentCount(), 0u);
  EXPECT_EQ(core->phoneCount(), 0u);
}

TEST_F(Liveness, PeersThatKeepTalkingStay) {
  Peer a = agent(pcId(1));
  Peer p = talkingPhone(a, pcId(1));
  for (int i = 0; i < 20; ++i) {
    time.advance(seconds(25));
    agentSays(a, {{"t", "ping"}});
    phoneSays(p, {{"t", "ping"}});
    core->tick();
  }
  EXPECT_FALSE(a.link->closed);
  EXPECT_FALSE(p.link->closed);
  EXPECT_EQ(p.link->take().back(), kPong);
}

TEST_F(Liveness, SilentPhoneIsDroppedAndItsAgentHearsBye) {
  Peer a = agent(pcId(1));
  Peer p = boundPhone(pcId(1));
  const std::string sid = sidOf(p);
  for (int i = 0; i < 3; ++i) {
    time.advance(seconds(25));
    agentSays(a, {{"t", "ping"}});
    core->tick();
  }
  EXPECT_TRUE(p.link->closed);
  EXPECT_EQ(p.link->code, closeSilent);
  auto got = a.link->take();
  EXPECT_NE(std::find(got.begin(), got.end(), json({{"t", "bye"}, {"sid", sid}})), got.end());
  EXPECT_FALSE(a.link->closed);
}

// A pairing phone waits while the PC's user compares the check number (up to two minutes
// there): the hub keeps it for as long as it pings, and "paired" still reaches it.
TEST_F(Liveness, PairingPhoneThatPingsWaitsLongerThanThreeMinutes) {
  Peer a = agent(pcId(1));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("246810")}});
  Peer p = phone();
  phoneSays(p, {{"t", "open"}, {"pair", codeHash("246810")}});
  phoneSays(p, {{"t", "to"}, {"m", {{"t", "pair"}, {"code", "246810"}}}});
  agentSays(a, {{"t", "to"}, {"sid", sidOf(p)}, {"m", {{"t", "pairwait"}}}});
  phoneSays(p, {{"t", "to"}, {"m", {{"t", "pairnonce"}, {"nonce", "N"}}}});
  p.link->take();
  a.link->take();
  const std::string sid = sidOf(p);
  for (int s = 1; s <= 200; ++s) {  // the app pings every 25 s
    time.advance(seconds(1));
    if (s % 25 == 0) {
      phoneSays(p, {{"t", "ping"}});
      agentSays(a, {{"t", "ping"}});
    }
    core->tick();
  }
  EXPECT_FALSE(p.link->closed);
  p.link->take();
  const json paired = {{"t", "paired"}, {"pc", pcId(1)}};
  agentSays(a, {{"t", "to"}, {"sid", sid}, {"m", paired}});
  EXPECT_EQ(p.link->take(), std::vector<json>({{{"t", "from"}, {"m", paired}}}));
  // The same wait without pings ends at the usual silence limit.
  Peer q = phone("198.51.100.8");
  agentSays(a, {{"t", "code"}, {"hash", codeHash("135791")}});
  phoneSays(q, {{"t", "open"}, {"pair", codeHash("135791")}});
  phoneSays(q, {{"t", "to"}, {"m", {{"t", "pair"}, {"code", "135791"}}}});
  for (int s = 1; s <= 75; ++s) {
    time.advance(seconds(1));
    if (s % 25 == 0) agentSays(a, {{"t", "ping"}});
    core->tick();
  }
  EXPECT_TRUE(q.link->closed);
  EXPECT_EQ(q.link->code, closeSilent);
}

}  // namespace
}  // namespace hub_test
