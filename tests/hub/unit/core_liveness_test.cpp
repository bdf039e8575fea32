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

}  // namespace
}  // namespace hub_test
