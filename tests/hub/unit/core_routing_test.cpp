// Routing between agents and phones, over the core with fake links and a still clock.
#include "hub_fixture.h"

namespace hub_test {
namespace {

using Routing = HubFixture;

// Messages from the hub pile up in each link's list and take() empties it, so comparing a whole
// list also proves that nothing else was sent.
TEST_F(Routing, AgentIsToldWhereTheAppLivesRightAfterConnecting) {
  Peer a;
  // Opened on the core directly because the greeting is what is tested here; the agent() helper
  // leaves none behind, and the other tests rely on that when they compare whole lists.
  a.id = core->agentOpened(pcId(1), a.link);
  EXPECT_EQ(a.link->take(), std::vector<json>({{{"t", "hub"}, {"app", appURL}}}));
}

TEST_F(Routing, PhoneAndAgentExchangeMessagesThroughTheirEnvelopes) {
  Peer a = agent(pcId(1));
  Peer p = boundPhone(pcId(1));
  phoneSays(p, {{"t", "to"}, {"m", {{"t", "hello"}, {"keyId", "K"}}}});
  const std::string sid = sidOf(p);
  EXPECT_EQ(sid.size(), 22u);
  // The phone named no sid: the hub adds it on the way to the agent, which needs it to tell its
  // phones apart. On the way back the hub strips it, since a phone has only one agent.
  EXPECT_EQ(
      a.link->take(),
      std::vector<json>({{{"t", "from"}, {"sid", sid}, {"m", {{"t", "hello"}, {"keyId", "K"}}}}}));
  const json offer = {{"t", "offer"}, {"sdp", "v=0"}, {"ice", json::array()}};
  agentSays(a, {{"t", "to"}, {"sid", sid}, {"m", offer}});
  EXPECT_EQ(p.link->take(), std::vector<json>({{{"t", "from"}, {"m", offer}}}));
  // The phone leaves: its agent hears "bye" for that sid.
  core->phoneClosed(p.id);
  EXPECT_EQ(a.link->take(), std::vector<json>({{{"t", "bye"}, {"sid", sid}}}));
}

TEST_F(Routing, AgentMessagesReachOnlyPhonesBoundToThatAgent) {
  Peer a = agent(pcId(1));
  Peer b = agent(pcId(2));
  Peer pa = boundPhone(pcId(1));
  Peer pb = boundPhone(pcId(2));
  Peer fresh = phone();
  const json m = {{"t", "offer"}};
  // In turn: a phone of another agent, a phone that has opened nothing, a sid nobody has, and an
  // empty one. Each message is dropped without an answer, and the phone that the sid does name
  // stays open.
  const struct { std::string sid; } cases[] = {{sidOf(pb)}, {sidOf(fresh)}, {"no-such-sid"}, {""}};
  for (const auto& c : cases) {
    agentSays(a, {{"t", "to"}, {"sid", c.sid}, {"m", m}});
  }
  // "m" that is not an object is dropped too.
  agentSays(a, {{"t", "to"}, {"sid", sidOf(pa)}, {"m", "text"}});
  EXPECT_TRUE(pa.link->sent.empty());
  EXPECT_TRUE(pb.link->sent.empty());
  EXPECT_TRUE(fresh.link->sent.empty());
  EXPECT_FALSE(pb.link->closed);
  // Its own phone gets it.
  agentSays(b, {{"t", "to"}, {"sid", sidOf(pb)}, {"m", m}});
  EXPECT_EQ(pb.link->take().size(), 1u);
}

// Each case gets its own agent connection, a second phone as bystander, and a phone that sends one
// frame. Whatever the frame's fault, the answer is the same "bad" and close code.
TEST_F(Routing, PhoneMessagesThatBreakTheProtocolCloseOnlyThatPhone) {
  const struct {
    const char* name;
    bool bound;
    std::string text;
  } cases[] = {
      {"to before open", false, R"({"t":"to","m":{"t":"hello","keyId":"K"}})"},
      {"not JSON", false, "hello"},
      {"binary frame", false, ""},
      {"array", false, "[1]"},
      {"unknown type", false, R"({"t":"hack"})"},
      {"open with both", false,
       R"({"t":"open","pc":")" + pcId(1) + R"(","pair":")" + codeHash("123456") + R"("})"},
      {"open with a short pc", false, R"({"t":"open","pc":"abc"})"},
      {"open with an upper-case hash", false,
       R"({"t":"open","pair":")" + std::string(64, 'A') + R"("})"},
      {"second open", true, R"({"t":"open","pc":")" + pcId(1) + R"("})"},
      {"status after open", true, R"({"t":"status","pcs":[]})"},
      {"to with a string m", true, R"({"t":"to","m":"hello"})"},
      {"pair from a pc-mode socket", true, R"({"t":"to","m":{"t":"pair","code":"123456"}})"},
      {"pairnonce from a pc-mode socket", true,
       R"({"t":"to","m":{"t":"pairnonce","nonce":"AAAAAAAAAAAAAAAAAAAAAA=="}})"},
      {"answer before any hello", true, R"({"t":"to","m":{"t":"answer","sdp":"x"}})"},
      {"unknown inner type", true, R"({"t":"to","m":{"t":"paired"}})"},
      {"oversized frame", true,
       R"({"t":"to","m":{"t":"hello","keyId":")" + std::string(64 * 1024, 'k') + R"("}})"},
      {"too deep", false, std::string(40, '[') + std::string(40, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Opening the same pc again replaces the agent connection of the previous case, so the link
    // read below starts with nothing from that case.
    Peer a = agent(pcId(1));
    Peer other = boundPhone(pcId(1), "203.0.113.9");
    Peer p = c.bound ? boundPhone(pcId(1)) : phone();
    // Read before the frame is sent, because the frame ends this phone and the "bye" is compared
    // with this value.
    const std::string sid = sidOf(p);
    core->phoneText(p.id, c.text);
    EXPECT_EQ(p.link->take(), std::vector<json>({err("bad")}));
    EXPECT_TRUE(p.link->closed);
    EXPECT_EQ(p.link->code, closeBad);
    // Nothing reached the agent but the bye of a bound phone; the other phone stays.
    const auto got = a.link->take();
    // A bound phone's agent knows its sid and must hear that it went. An agent was never told of
    // an unbound phone, so there is nothing to take back.
    if (c.bound) {
      EXPECT_EQ(got, std::vector<json>({{{"t", "bye"}, {"sid", sid}}}));
    } else {
      EXPECT_TRUE(got.empty());
    }
    EXPECT_FALSE(other.link->closed);
    EXPECT_FALSE(a.link->closed);
    // Phones follow their pc to its next connection, so without this the bystanders would pile up
    // on the agent from case to case.
    core->phoneClosed(other.id);
  }
}

TEST_F(Routing, OpenByPcOfAnAgentThatIsNotOnline) {
  Peer p = phone();
  phoneSays(p, {{"t", "open"}, {"pc", pcId(9)}});
  EXPECT_EQ(p.link->take(), std::vector<json>({err("offline")}));
  // The close code is the same one that "nocode" gets, so only the message tells a phone whether
  // the PC is away or the pairing code is unknown.
  EXPECT_EQ(p.link->code, closeOffline);
}

TEST_F(Routing, PhonesPerAgentAreCapped) {
  // Set before rebuild() so that the core runs with it; the agent and phones are opened after
  // that, on the rebuilt core.
  limits.maxPhonesPerAgent = 2;
  rebuild();
  Peer a = agent(pcId(1));
  // Both must have said hello. When the agent is full, a newer phone displaces the oldest silent
  // one, so with merely bound phones the third would get in instead of hearing "busy".
  Peer p1 = talkingPhone(a, pcId(1));
  Peer p2 = talkingPhone(a, pcId(1));
  Peer p3 = phone();
  phoneSays(p3, {{"t", "open"}, {"pc", pcId(1)}});
  EXPECT_EQ(p3.link->take(), std::vector<json>({err("busy")}));
  EXPECT_EQ(p3.link->code, closeBusy);
  // A place freed is a place taken.
  core->phoneClosed(p1.id);
  boundPhone(pcId(1));
}

// A pairing phone opens with the hash alone and sends the code itself only once it is bound. The
// hub relays that message unchanged, and counts it.
TEST_F(Routing, PairingBindsByHashAndAllowsOnlyItsOwnCodeThreeTimes) {
  Peer a = agent(pcId(1));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("042917")}});
  Peer p = phone();
  phoneSays(p, {{"t", "open"}, {"pair", codeHash("042917")}});
  EXPECT_EQ(p.link->take(), std::vector<json>({{{"t", "ready"}}}));
  const json pair = {{"t", "pair"}, {"code", "042917"}, {"pub", "P"}, {"name", "N"}};
  // The agent answers none of these, so the count is of messages sent by the phone, not of failed
  // attempts reported back.
  for (int i = 0; i < 3; ++i) {
    phoneSays(p, {{"t", "to"}, {"m", pair}});
    EXPECT_EQ(a.link->take(), std::vector<json>({{{"t", "from"}, {"sid", sidOf(p)}, {"m", pair}}}));
  }
  const std::string sid = sidOf(p);
  phoneSays(p, {{"t", "to"}, {"m", pair}});
  // The fourth message is as well formed as the first three, so the refusal is "rate" and not
  // "bad". It is not relayed: the agent gets only the "bye".
  EXPECT_EQ(p.link->take(), std::vector<json>({err("rate")}));
  EXPECT_EQ(p.link->code, closeRate);
  EXPECT_EQ(a.link->take(), std::vector<json>({{{"t", "bye"}, {"sid", sid}}}));
}

TEST_F(Routing, PairingSocketMaySendNothingButItsOwnCode) {
  // The first two are messages for a socket opened by pc. The rest have the right type but a
  // wrong, non-string or absent code. The hub was given only a hash, so it has to hash the code it
  // receives to see that it is another one.
  const json bad[] = {
      {{"t", "hello"}, {"keyId", "K"}},
      {{"t", "answer"}, {"sdp", "x"}, {"sig", "y"}},
      {{"t", "pair"}, {"code", "000000"}, {"pub", "P"}},  // another code
      {{"t", "pair"}, {"code", 42917}},
      {{"t", "pair"}},
  };
  // Five cases make at most five pairing look-ups from one address, within the ten allowed in ten
  // minutes. The clock stands still, so a longer list would need further addresses.
  for (const auto& m : bad) {
    SCOPED_TRACE(m.dump());
    Peer a = agent(pcId(1));
    agentSays(a, {{"t", "code"}, {"hash", codeHash("042917")}});
    Peer p = phone();
    phoneSays(p, {{"t", "open"}, {"pair", codeHash("042917")}});
    p.link->take();
    phoneSays(p, {{"t", "to"}, {"m", m}});
    EXPECT_EQ(p.link->take(), std::vector<json>({err("bad")}));
    EXPECT_EQ(p.link->code, closeBad);
    // The link may hold the "bye" of the closed phone, so only relayed messages are ruled out.
    for (const auto& got : a.link->take()) EXPECT_NE(got["t"], "from");
  }
}

// Each "pair" earns one nonce and each "pairnonce" spends one; earned nonces add up. For "ppnnn"
// the balance runs 1, 2, 1, 0, and the message at index 4 finds nothing left to spend.
TEST_F(Routing, PairingSocketMaySendOneNonceForEachPairItSent) {
  const json pair = {
      {"t", "pair"}, {"code", "042917"}, {"pub", "P"}, {"name", "N"}, {"commit", "C"}};
  const json nonce = {{"t", "pairnonce"}, {"nonce", "AAAAAAAAAAAAAAAAAAAAAA=="}};
  // No script has more than two pairs, which keeps it under the limit of three, so a refusal here
  // can only come from the nonces.
  const struct {
    const char* name;
    std::string script;  // p: "pair", n: "pairnonce"
    int refusedAt;       // index of the message refused, -1: none
  } cases[] = {
      {"a nonce before any pair", "n", 0},       {"pair then its nonce", "pn", -1},
      {"a second nonce for one pair", "pnn", 2}, {"a nonce after each of two pairs", "pnpn", -1},
      {"two pairs then two nonces", "ppnn", -1}, {"three nonces for two pairs", "ppnnn", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer a = agent(pcId(1));
    agentSays(a, {{"t", "code"}, {"hash", codeHash("042917")}});
    Peer p = phone();
    phoneSays(p, {{"t", "open"}, {"pair", codeHash("042917")}});
    ASSERT_EQ(p.link->take(), std::vector<json>({{{"t", "ready"}}}));
    const std::string sid = sidOf(p);
    for (int i = 0; i < static_cast<int>(c.script.size()); ++i) {
      const json& m = c.script[static_cast<size_t>(i)] == 'p' ? pair : nonce;
      phoneSays(p, {{"t", "to"}, {"m", m}});
      if (i == c.refusedAt) {
        EXPECT_EQ(p.link->take(), std::vector<json>({err("bad")}));
        EXPECT_EQ(p.link->code, closeBad);
        // The refused nonce itself is not passed on; the agent sees just the end of that sid.
        EXPECT_EQ(a.link->take(), std::vector<json>({{{"t", "bye"}, {"sid", sid}}}));
        break;
      }
      EXPECT_EQ(a.link->take(), std::vector<json>({{{"t", "from"}, {"sid", sid}, {"m", m}}}));
      EXPECT_TRUE(p.link->sent.empty());
    }
    EXPECT_EQ(p.link->closed, c.refusedAt >= 0);
    // After a refusal the hub has already closed this phone, so this also reports the end of a
    // phone that is gone. Closing the agent next drops its hash, and the following script starts
    // afresh.
    core->phoneClosed(p.id);
    core->agentClosed(a.id);
  }
}

// The hub reads the inner type of what an agent sends to a pairing phone. Only "paired" ends the
// code; these answers pass through and leave both the phone and the hash as they were.
TEST_F(Routing, PairwaitAndPairfailReachThePairingPhoneAndKeepTheCode) {
  Peer a = agent(pcId(1));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("424242")}});
  Peer p = phone();
  phoneSays(p, {{"t", "open"}, {"pair", codeHash("424242")}});
  p.link->take();
  const json answers[] = {
      {{"t", "pairwait"}, {"agentPub", "A"}, {"nonce", "N"}, {"proof", "X"}},
      {{"t", "pairfail"}, {"why", "busy"}},
      {{"t", "pairfail"}, {"why", "denied"}},
  };
  for (const auto& m : answers) {
    SCOPED_TRACE(m.dump());
    agentSays(a, {{"t", "to"}, {"sid", sidOf(p)}, {"m", m}});
    EXPECT_EQ(p.link->take(), std::vector<json>({{{"t", "from"}, {"m", m}}}));
    EXPECT_FALSE(p.link->closed);
    // The hub does not take any of them for the code being used up.
    Peer other = phone("198.51.100.40");
    phoneSays(other, {{"t", "open"}, {"pair", codeHash("424242")}});
    EXPECT_EQ(other.link->take(), std::vector<json>({{{"t", "ready"}}}));
    core->phoneClosed(other.id);
    // Clears the "bye" that the second phone's leaving sent to the agent.
    a.link->take();
  }
}

TEST_F(Routing, PairedPassingThroughDeletesTheHash) {
  Peer a = agent(pcId(1));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("111111")}});
  Peer p = phone();
  phoneSays(p, {{"t", "open"}, {"pair", codeHash("111111")}});
  p.link->take();
  // A "pairfail" keeps the hash; "paired" uses it up.
  agentSays(a, {{"t", "to"}, {"sid", sidOf(p)}, {"m", {{"t", "pairfail"}, {"why", "bad"}}}});
  Peer again = phone("198.51.100.8");
  phoneSays(again, {{"t", "open"}, {"pair", codeHash("111111")}});
  EXPECT_EQ(again.link->take(), std::vector<json>({{{"t", "ready"}}}));
  agentSays(a, {{"t", "to"}, {"sid", sidOf(p)}, {"m", {{"t", "paired"}, {"pc", pcId(1)}}}});
  // The "pairfail" from above is still in the list, so the last entry is the one to look at.
  EXPECT_EQ(p.link->take().back()["m"]["t"], "paired");
  Peer late = phone("198.51.100.9");
  phoneSays(late, {{"t", "open"}, {"pair", codeHash("111111")}});
  EXPECT_EQ(late.link->take(), std::vector<json>({err("nocode")}));
  EXPECT_EQ(late.link->code, closeOffline);
}

TEST_F(Routing, OneHashPerAgentTheNewReplacingTheOld) {
  Peer a = agent(pcId(1));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("111111")}});
  agentSays(a, {{"t", "code"}, {"hash", codeHash("222222")}});
  Peer old = phone();
  phoneSays(old, {{"t", "open"}, {"pair", codeHash("111111")}});
  // The answer is "nocode", the same as for a hash never registered: the replaced one leaves no
  // trace.
  EXPECT_EQ(old.link->take(), std::vector<json>({err("nocode")}));
  Peer now = phone();
  phoneSays(now, {{"t", "open"}, {"pair", codeHash("222222")}});
  EXPECT_EQ(now.link->take(), std::vector<json>({{{"t", "ready"}}}));
}

// The hub cannot know which PC's code the user typed, so it binds the phone to neither and tells
// neither agent.
TEST_F(Routing, TwoPcsOnOneHashIsAConflictForBoth) {
  Peer a = agent(pcId(1));
  Peer b = agent(pcId(2));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("555555")}});
  agentSays(b, {{"t", "code"}, {"hash", codeHash("555555")}});
  // Asked twice to show that a refused look-up does not settle the conflict in favour of one PC.
  for (int i = 0; i < 2; ++i) {
    Peer p = phone("198.51.100." + std::to_string(i));
    phoneSays(p, {{"t", "open"}, {"pair", codeHash("555555")}});
    EXPECT_EQ(p.link->take(), std::vector<json>({err("conflict")}));
    EXPECT_EQ(p.link->code, closeConflict);
  }
  EXPECT_TRUE(a.link->sent.empty());
  EXPECT_TRUE(b.link->sent.empty());
  // Once one of them makes a new code, the other's is its own again.
  agentSays(b, {{"t", "code"}, {"hash", codeHash("666666")}});
  Peer p = phone("198.51.100.5");
  phoneSays(p, {{"t", "open"}, {"pair", codeHash("555555")}});
  EXPECT_EQ(p.link->take(), std::vector<json>({{{"t", "ready"}}}));
  phoneSays(p, {{"t", "to"}, {"m", {{"t", "pair"}, {"code", "555555"}}}});
  EXPECT_EQ(a.link->take().size(), 1u);
  EXPECT_TRUE(b.link->sent.empty());
}

// Registered at minute 0 and again at minute 9, so the code ends at 19. It answers at 18, when the
// first registration would long have run out, and a millisecond before 19, but no longer at 19
// exactly.
TEST_F(Routing, CodeLivesTenMinutesFromItsLatestRegistration) {
  Peer a = agent(pcId(1));
  // Every call leaves the phone closed and the agent's link empty, and each uses a new address.
  auto lookup = [&](const std::string& addr) {
    Peer p = phone(addr);
    phoneSays(p, {{"t", "open"}, {"pair", codeHash("333333")}});
    auto got = p.link->take();
    core->phoneClosed(p.id);
    a.link->take();
    return got.at(0);
  };
  agentSays(a, {{"t", "code"}, {"hash", codeHash("333333")}});
  // The clock jumps far past the 75 seconds of silence an agent is allowed. That limit takes
  // effect in tick(), which this test must not call, or the agent would go.
  time.advance(minutes(9));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("333333")}});  // the agent reconnected, say
  time.advance(minutes(9));
  EXPECT_EQ(lookup("198.51.100.1"), json({{"t", "ready"}}));
  time.advance(minutes(1) - milliseconds(1));
  EXPECT_EQ(lookup("198.51.100.2"), json({{"t", "ready"}}));
  time.advance(milliseconds(1));
  EXPECT_EQ(lookup("198.51.100.3"), err("nocode"));
}

TEST_F(Routing, HashIsDroppedWhenItsAgentDisconnects) {
  Peer a = agent(pcId(1));
  agentSays(a, {{"t", "code"}, {"hash", codeHash("777777")}});
  // Here the pc has no newer connection, so its end takes the hash along. When a new connection
  // has replaced the old one, the hash stays.
  core->agentClosed(a.id);
  Peer p = phone();
  phoneSays(p, {{"t", "open"}, {"pair", codeHash("777777")}});
  EXPECT_EQ(p.link->take(), std::vector<json>({err("nocode")}));
}

TEST_F(Routing, ReconnectingAgentReplacesTheOldSocketAndItsPhonesFollow) {
  Peer a1 = agent(pcId(1));
  agentSays(a1, {{"t", "code"}, {"hash", codeHash("888888")}});
  Peer p = boundPhone(pcId(1));
  const std::string sid = sidOf(p);
  Peer a2 = agent(pcId(1));
  EXPECT_TRUE(a1.link->closed);
  EXPECT_EQ(a1.link->code, closeReplaced);
  // The old connection's end is not the agent leaving.
  core->agentClosed(a1.id);
  EXPECT_FALSE(p.link->closed);
  EXPECT_TRUE(p.link->sent.empty());
  phoneSays(p, {{"t", "to"}, {"m", {{"t", "hello"}, {"keyId", "K"}}}});
  // The sid is unchanged, so the agent can carry on with its phones under the names it already
  // knows.
  EXPECT_EQ(a2.link->take().at(0)["sid"], sid);
  EXPECT_TRUE(a1.link->sent.empty());
  agentSays(a2, {{"t", "to"}, {"sid", sid}, {"m", {{"t", "denied"}}}});
  EXPECT_EQ(p.link->take(), std::vector<json>({{{"t", "from"}, {"m", {{"t", "denied"}}}}}));
  // Messages still arriving on the replaced socket go nowhere.
  agentSays(a1, {{"t", "to"}, {"sid", sid}, {"m", {{"t", "offer"}}}});
  EXPECT_TRUE(p.link->sent.empty());
  // The pairing hash belongs to the pc and stayed.
  Peer q = phone("198.51.100.77");
  phoneSays(q, {{"t", "open"}, {"pair", codeHash("888888")}});
  EXPECT_EQ(q.link->take(), std::vector<json>({{{"t", "ready"}}}));
}

// Only phones bound to this agent are told and closed. One that has not opened anything depends on
// no agent and may still choose another.
TEST_F(Routing, AgentLeavingSendsItsPhonesGone) {
  Peer a = agent(pcId(1));
  Peer p1 = boundPhone(pcId(1));
  Peer p2 = boundPhone(pcId(1));
  Peer unbound = phone();
  core->agentClosed(a.id);
  for (Peer* p : {&p1, &p2}) {
    EXPECT_EQ(p->link->take(), std::vector<json>({err("gone")}));
    EXPECT_EQ(p->link->code, closeGone);
  }
  EXPECT_FALSE(unbound.link->closed);
  EXPECT_TRUE(a.link->sent.empty());  // no "bye" to an agent that left
}

TEST_F(Routing, StatusAnswersWhichOfTheGivenPcsAreOnline) {
  // The returned peers are not kept: an agent stays online until its connection is reported
  // closed, whatever becomes of the test's handle.
  agent(pcId(1));
  agent(pcId(3));
  Peer p = phone();
  phoneSays(p, {{"t", "status"}, {"pcs", {pcId(1), pcId(2), pcId(3), "junk"}}});
  // The answer lists just the ids that are online, in the order asked. A string that is no pc id
  // counts as not online and is no error, unlike the numbers below.
  EXPECT_EQ(p.link->take(), std::vector<json>({{{"t", "status"}, {"online", {pcId(1), pcId(3)}}}}));
  // More than 16 ids, or ids that are not strings, are refused.
  Peer q = phone();
  // One id repeated 17 times: the bound is on the length of the list, not on how many different
  // ids it holds.
  std::vector<std::string> many(17, pcId(1));
  phoneSays(q, {{"t", "status"}, {"pcs", many}});
  EXPECT_EQ(q.link->take(), std::vector<json>({err("bad")}));
  Peer r = phone();
  phoneSays(r, {{"t", "status"}, {"pcs", {1, 2}}});
  EXPECT_EQ(r.link->take(), std::vector<json>({err("bad")}));
}

TEST_F(Routing, IceAnswerCarriesStunAndTurnWithCredentials) {
  ice.stun = {"stun:turn.example:3478"};
  ice.turn = {"turn:turn.example:3478?transport=udp", "turns:turn.example:5349"};
  ice.turnSecret = "example-static-auth-secret";
  rebuild();
  // TURN credentials have to be earned, and agent() opens a pc that counts as having authenticated
  // before. On a first connection with no phone the answer would hold STUN alone.
  Peer a = agent(pcId(1));
  agentSays(a, {{"t", "ice"}});
  const auto got = a.link->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["t"], "ice");
  const json& servers = got[0]["servers"];
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], json({{"urls", ice.stun}}));
  EXPECT_EQ(servers[1]["urls"], json(ice.turn));
  // The username is the expiry in Unix seconds, a colon and 12 hex digits of the pc id's hash; the
  // credential is an HMAC over that whole name. A TURN server with the same secret can check both
  // without asking the hub.
  const std::string user = servers[1]["username"];
  const std::string expiry = user.substr(0, user.find(':'));
  EXPECT_EQ(std::stoll(expiry), time.unixSeconds() + 36 * 3600);
  EXPECT_EQ(user.substr(user.find(':') + 1), sha256Hex(pcId(1)).substr(0, 12));
  // The name goes to the TURN server, and the pc id must not appear in it.
  EXPECT_EQ(user.find(pcId(1)), std::string::npos);
  EXPECT_EQ(servers[1]["credential"], hmacSha1B64("example-static-auth-secret", user));
  // Without a secret there is no TURN entry.
  ice.turnSecret.clear();
  rebuild();
  Peer b = agent(pcId(2));
  agentSays(b, {{"t", "ice"}});
  EXPECT_EQ(b.link->take().at(0)["servers"].size(), 1u);
}

TEST_F(Routing, OversizedAgentFrameClosesThatAgent) {
  Peer a = agent(pcId(1));
  Peer p = boundPhone(pcId(1));
  // The frame is valid JSON for a phone the agent does own, so size is the only ground for
  // refusing it. The envelope comes on top of the 262,144 characters of filler.
  core->agentText(a.id, R"({"t":"to","sid":")" + sidOf(p) + R"(","m":{"p":")" +
                            std::string(256 * 1024, 'x') + R"("}})");
  EXPECT_TRUE(a.link->closed);
  // A phone's oversized frame is closed as "bad", while an agent gets a code of its own for it.
  EXPECT_EQ(a.link->code, closeTooBig);
  // The phone it was meant for hears only that its agent is gone; no part of the message reaches
  // it.
  EXPECT_EQ(p.link->take(), std::vector<json>({err("gone")}));
}

}  // namespace
}  // namespace hub_test
