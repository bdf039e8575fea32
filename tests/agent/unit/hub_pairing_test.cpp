// Pairing codes and the pairing exchange, driven through the hub link over an attached
// in-memory connection.
#ifdef __linux__
#include <sched.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "hub_fixture.h"
#include "platform.h"

using namespace tovi_test;

namespace {
// ---------------------------------------------------------------------------------------
// Codes

TEST_F(HubTest, NewCodeIsSixDigitsRegisteredByItsHashOnly) {
  // The hub has to be connected here, since a new code is announced by a message on the
  // connection. Clearing the connection next drops whatever going online wrote, so the single text
  // counted below is the one from NewCode.
  online();
  conn_->clear();
  auto [code, exp] = hub_->NewCode();
  ASSERT_EQ(code.size(), 6u);
  for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9') << code;
  // The fake clock does not move between the two reads, so the lifetime can be compared exactly
  // instead of within a tolerance.
  EXPECT_EQ(exp - clock_.now(), std::chrono::minutes(10));
  auto texts = conn_->texts();
  ASSERT_EQ(texts.size(), 1u);
  // Exactly "hash" and "t", in that order; neither the code nor its expiry.
  EXPECT_EQ(texts[0], "{\"hash\":\"" + sha256Hex(code) + "\",\"t\":\"code\"}");
}

// The count of distinct codes leaves room for chance repeats. 3000 draws from a million values
// give about 3000 * 2999 / 2 / 1000000 = 4.5 equal pairs, so around 2995 distinct codes are
// expected and the limit of 2900 is far from that.
TEST_F(HubTest, CodesAreZeroPaddedAndVary) {
  std::set<std::string> seen;
  bool leadingZero = false;
  for (int i = 0; i < 3000; ++i) {
    auto code = hub_->NewCode().first;
    ASSERT_EQ(code.size(), 6u) << code;
    leadingZero |= code[0] == '0';
    seen.insert(code);
  }
  // One in ten codes is below 100000; 3000 draws without one would mean no padding.
  EXPECT_TRUE(leadingZero);
  EXPECT_GT(seen.size(), 2900u);
}

// Expiry is worked out when the code is read, against the injected clock. Nothing runs at the
// moment of expiry, so the change callback cannot be relied on to tell a listener that a code has
// lapsed.
TEST_F(HubTest, CodeExpiresLazilyWithoutNotification) {
  int changes = 0;
  hub_->setOnChange([&] { ++changes; });
  auto [code, exp] = hub_->NewCode();
  EXPECT_EQ(changes, 1);
  clock_.advance(10min);  // exactly at the expiry: still valid
  EXPECT_EQ(hub_->Code().first, code);
  clock_.advance(1ms);
  auto [c2, exp2] = hub_->Code();
  EXPECT_EQ(c2, "");
  EXPECT_EQ(exp2, exp);  // the last expiry is kept
  // Still the one call made by NewCode: neither the passing of time nor the read that found the
  // code expired has added another.
  EXPECT_EQ(changes, 1);
}

// ---------------------------------------------------------------------------------------
// Pairing

TEST_F(HubTest, PairedReplyCarriesExactlyTheIdentity) {
  online();
  auto code = hub_->NewCode().first;
  // The phone's nonce. The pair message carries only its SHA-256 as a commitment; the nonce itself
  // follows in "pairnonce", after the hub has answered with its own.
  const std::string np = pairRandom(kPairNonceBytes);
  ASSERT_EQ(fromPhone("sid-7", pairMsg(code, phonePub(), "Ana", np))[0]["t"], "pairwait");
  // An accepted nonce without a QR proof gets no answer, because the request now waits for the
  // user. The reply checked below is written by Allow, which is why the connection is cleared in
  // between.
  ASSERT_TRUE(fromPhone("sid-7", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}}).empty());
  conn_->clear();
  ASSERT_TRUE(hub_->Allow(hub_->Request().value().id));
  auto texts = conn_->texts();
  ASSERT_EQ(texts.size(), 1u);
  // Envelope and reply members in ascending order of their names.
  EXPECT_EQ(texts[0].rfind("{\"m\":{\"agentPub\":", 0), 0u) << texts[0];
  // Parsing loses the order of the members in the text, so the prefix was checked on the raw
  // string and the exact member sets are checked on the parsed value.
  auto env = json::parse(texts[0]);
  EXPECT_EQ(keysOf(env), (std::set<std::string>{"m", "sid", "t"}));
  EXPECT_EQ(env["sid"], "sid-7");
  auto m = env["m"];
  EXPECT_EQ(keysOf(m), (std::set<std::string>{"agentPub", "keyId", "name", "pc", "t"}));
  EXPECT_EQ(m["t"], "paired");
  EXPECT_EQ(m["pc"], cfg_->locked([](Config& c) { return c.PCID; }));
  EXPECT_EQ(m["agentPub"], cfg_->agentPubB64());
  EXPECT_EQ(m["name"], hostName());
  const std::string keyId = m["keyId"];
  EXPECT_EQ(keyId.size(), 16u);
  EXPECT_EQ(
      keyId.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  // The keyId sent to the phone is the same one the record is stored under, so the phone can be
  // found again by the value it received.
  auto stored = cfg_->findPhone(keyId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Pub, phonePub());
  EXPECT_EQ(stored->Name, "Ana");
  // Pairing alone does not count as a use of the key.
  EXPECT_EQ(stored->LastUsed, 0);
  EXPECT_GT(stored->Added, int64_t{1600000000000});
  EXPECT_EQ(hub_->Code().first, "");  // used up
  auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("paired Ana"), std::string::npos);
}

// One row of the outcome table. The value in want serves twice: as the reply's "t" when it is
// "paired", and otherwise as the "why" of a "pairfail".
struct PairCase {
  const char* name;
  // Runs before the request; returns the code to send.
  std::function<std::string(Hub&, FakeClock&)> setup;
  bool validPub;
  const char* want;  // "paired", "wrong" or "bad"
};

// Runs the full exchange once per row. The last two rows fix the order of the checks: a bad key is
// reported as "bad" only to a sender that has the right code, while a wrong code with a bad key
// gets "wrong" and so learns nothing about the key.
TEST_F(HubTest, PairingOutcomes) {
  const std::vector<PairCase> cases = {
      {"no code", [](Hub&, FakeClock&) { return std::string("123456"); }, true, "wrong"},
      {"fresh code", [](Hub& h, FakeClock&) { return h.NewCode().first; }, true, "paired"},
      {"code at its last valid moment",
       [](Hub& h, FakeClock& c) {
         auto code = h.NewCode().first;
         // The expiry moment itself is included in the lifetime: 10 minutes after creation still
         // pairs, and the next row shows that one millisecond more does not.
         c.advance(10min);
         return code;
       },
       true, "paired"},
      {"expired code",
       [](Hub& h, FakeClock& c) {
         auto code = h.NewCode().first;
         c.advance(10min + 1ms);
         return code;
       },
       true, "wrong"},
      {"different code",
       [](Hub& h, FakeClock&) {
         auto code = h.NewCode().first;
         // The code is random and could happen to be "000000", so the guess switches to "000001"
         // in that case and is sure to differ.
         return std::string(code == "000000" ? "000001" : "000000");
       },
       true, "wrong"},
      {"empty code",
       [](Hub& h, FakeClock&) {
         h.NewCode();
         return std::string();
       },
       true, "wrong"},
      {"longer code", [](Hub& h, FakeClock&) { return h.NewCode().first + "0"; }, true, "wrong"},
      {"replaced code",
       [](Hub& h, FakeClock&) {
         auto old = h.NewCode().first;
         // A redraw can yield the same six digits, about once in a million times, and the old code
         // would then be valid again. Drawing until it differs keeps the expected "wrong" certain.
         while (h.NewCode().first == old) {
         }
         return old;
       },
       true, "wrong"},
      {"right code, bad key", [](Hub& h, FakeClock&) { return h.NewCode().first; }, false, "bad"},
      {"wrong code, bad key",
       [](Hub& h, FakeClock&) {
         auto code = h.NewCode().first;
         return std::string(code == "111111" ? "222222" : "111111");
       },
       false, "wrong"},
  };
  online();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A row that fails leaves its code active, so without this the "no code" condition and the
    // other rows would depend on what ran before them.
    hub_->clearCode();
    // Phones paired by earlier rows stay in the store, so each row compares with the count it
    // started from instead of with 0 or 1.
    const size_t before = phones();
    const std::string code = tc.setup(*hub_, clock_);
    // "AAAA" is well-formed base64 for three zero bytes, so this row gets past decoding and fails
    // because the result is no public key.
    json m = pairWith(code, tc.validPub ? phonePub() : "AAAA");
    if (std::string(tc.want) == "paired") {
      EXPECT_EQ(m["t"], "paired");
      EXPECT_EQ(phones(), before + 1);
    } else {
      EXPECT_EQ(m, (json{{"t", "pairfail"}, {"why", tc.want}}));
      EXPECT_EQ(phones(), before);
    }
  }
}

// A completed pairing uses the code up. The repeat is answered exactly like a code that never
// existed, even though the key is the one just paired.
TEST_F(HubTest, SecondUseOfACodeIsWrong) {
  online();
  auto code = hub_->NewCode().first;
  EXPECT_EQ(pairWith(code, phonePub())["t"], "paired");
  EXPECT_EQ(pairWith(code, phonePub()), (json{{"t", "pairfail"}, {"why", "wrong"}}));
  EXPECT_EQ(phones(), 1u);
}

// A key that cannot be used ends that attempt but not the code, so the phone can try again without
// a new code being shown.
TEST_F(HubTest, BadKeyKeepsTheCode) {
  online();
  auto code = hub_->NewCode().first;
  // Not base64, base64 of the wrong length, and a 65-byte text that is not on the curve.
  for (std::string bad : {std::string("!!!"), b64Encode("short"),
                          b64Encode(std::string(1, '\x04') + std::string(64, '\x01'))}) {
    EXPECT_EQ(pairWith(code, bad), (json{{"t", "pairfail"}, {"why", "bad"}})) << bad;
  }
  EXPECT_EQ(hub_->Code().first, code);
  EXPECT_EQ(pairWith(code, phonePub())["t"], "paired");
}

// The default name is filled in before the record is stored and the log line is written, so both
// carry "Phone" instead of an empty string.
TEST_F(HubTest, EmptyNameBecomesPhone) {
  online();
  auto code = hub_->NewCode().first;
  json m = pairWith(code, phonePub(), "");
  ASSERT_EQ(m["t"], "paired");
  EXPECT_EQ(cfg_->findPhone(m["keyId"])->Name, "Phone");
  EXPECT_NE(logLines().back().find("paired Phone"), std::string::npos);
}

// Records are told apart by keyId, not by public key. Pairing the same key again adds a second
// record and leaves the first one valid.
TEST_F(HubTest, PairingOnePhoneTwiceGivesTwoRecords) {
  online();
  json a = pairWith(hub_->NewCode().first, phonePub());
  json b = pairWith(hub_->NewCode().first, phonePub());
  ASSERT_EQ(a["t"], "paired");
  ASSERT_EQ(b["t"], "paired");
  EXPECT_NE(a["keyId"], b["keyId"]);
  EXPECT_EQ(phones(), 2u);
  EXPECT_TRUE(cfg_->findPhone(a["keyId"]));
  EXPECT_TRUE(cfg_->findPhone(b["keyId"]));
}

TEST_F(HubTest, PairingNotifiesAfterReleasingTheLock) {
  online();
  std::atomic<int> calls{0};
  // The callback takes mu itself; it would deadlock if called with mu held.
  hub_->setOnChange([&] {
    hub_->Code();
    hub_->Online();
    ++calls;
  });
  auto code = hub_->NewCode().first;
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(pairWith(code, phonePub())["t"], "paired");
  EXPECT_EQ(calls, 3);  // the request shown, then the code cleared by the pairing
  // Going offline is a change as well and is reported once, also with the lock released, since the
  // callback takes it again.
  hub_->detach();
  EXPECT_EQ(calls, 4);
}

// The QR secret of the active code, as raw bytes.
std::string secretOf(Hub& h) {
  std::string s = h.CodeSecret().second;
  // The secret is in URL-safe base64 without padding. '-' and '_' are turned back into '+' and
  // '/', then '=' is added up to a multiple of four: 22 characters become 24, which decode to 16
  // bytes.
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  // Text that fails to decode gives an empty string, which the callers' comparison of sizes or
  // values then has to catch.
  return b64Decode(s).value_or("");
}

// The first pass opens an attempt and checks its answer. The second pass uses the same code while
// that attempt is open, so it expects "busy" and leaves the loop before the "pairwait" checks.
TEST_F(HubTest, PairwaitCarriesTheAgentKeyAndAFreshNonceAndNothingIsStoredYet) {
  online();
  auto code = hub_->NewCode().first;
  std::set<std::string> nonces;
  for (const char* sid : {"a", "b"}) {
    auto r = fromPhone(sid, pairMsg(code, phonePub(), "Pixel", pairRandom(kPairNonceBytes)));
    ASSERT_EQ(r.size(), 1u);
    if (std::string(sid) == "b") {
      // The first attempt still waits for its nonce: one at a time per code.
      EXPECT_EQ(r[0], (json{{"t", "pairfail"}, {"why", "busy"}}));
      break;
    }
    EXPECT_EQ(conn_->texts()[0].rfind("{\"m\":{\"agentPub\":", 0), 0u);
    EXPECT_EQ(keysOf(r[0]), (std::set<std::string>{"agentPub", "nonce", "t"}));
    EXPECT_EQ(r[0]["t"], "pairwait");
    EXPECT_EQ(r[0]["agentPub"], cfg_->agentPubB64());
    const auto na = b64Decode(r[0]["nonce"].get<std::string>());
    ASSERT_TRUE(na);
    EXPECT_EQ(na->size(), 16u);
    nonces.insert(*na);
  }
  EXPECT_EQ(phones(), 0u);
  EXPECT_EQ(hub_->Code().first, code);
  EXPECT_FALSE(hub_->Request());  // nobody is asked before the phone's nonce
  // A new attempt after this one ends draws a new nonce.
  hub_->NewCode();
  // Replacing the code ended the attempt of "a", which is why "c" gets "pairwait" here and not
  // "busy".
  code = hub_->Code().first;
  auto r = fromPhone("c", pairMsg(code, phonePub(), "Pixel", pairRandom(kPairNonceBytes)));
  ASSERT_EQ(r[0]["t"], "pairwait");
  nonces.insert(b64Decode(r[0]["nonce"].get<std::string>()).value());
  // Two attempts gave two different values, so the hub's nonce belongs to the attempt and is not
  // reused between codes.
  EXPECT_EQ(nonces.size(), 2u);
}

// The check number is computed from both public keys and both nonces. The test derives it from
// what the phone sent and received, so it equals the hub's number only if both sides saw the same
// four values; a key changed on the way would show as different numbers.
TEST_F(HubTest, RequestShowsTheNameAndTheCheckNumberThePhoneComputes) {
  online();
  std::vector<PairRequest> told;
  hub_->setOnRequest([&](const PairRequest& r) {
    hub_->Request();  // takes mu: called without it held
    told.push_back(r);
  });
  // Where the code was asked for travels with it into the request and into the callback. The later
  // NewCode without an argument counts as CodeFrom::panel.
  auto code = hub_->NewCode(CodeFrom::start).first;
  const std::string np = pairRandom(kPairNonceBytes);
  auto w = fromPhone("s1", pairMsg(code, phonePub(), "Ana's <Pixel>", np));
  ASSERT_EQ(w[0]["t"], "pairwait");
  // Until the phone has revealed its nonce there is no check number to show, so the user is not
  // asked yet.
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(fromPhone("s1", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}}).empty());
  // What the phone shows, from what it sent and what it received.
  const std::string want = checkNumber(b64Decode(w[0]["agentPub"].get<std::string>()).value(),
                                       b64Decode(phonePub()).value(),
                                       b64Decode(w[0]["nonce"].get<std::string>()).value(), np);
  auto req = hub_->Request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->check, want);
  EXPECT_EQ(req->name, "Ana's <Pixel>");
  EXPECT_EQ(req->id.size(), 16u);
  EXPECT_EQ(req->codeFrom, CodeFrom::start);
  ASSERT_EQ(told.size(), 1u);
  // The callback and Request() describe the same request, so an id received through either one can
  // be used to answer it.
  EXPECT_EQ(told[0].id, req->id);
  EXPECT_EQ(told[0].check, want);
  EXPECT_EQ(told[0].codeFrom, CodeFrom::start);
  EXPECT_EQ(phones(), 0u);
  // A second nonce, or one from another phone, changes nothing and is not answered.
  EXPECT_TRUE(fromPhone("s1", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}}).empty());
  EXPECT_TRUE(fromPhone("s2", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}}).empty());
  EXPECT_EQ(hub_->Request()->id, req->id);
  EXPECT_EQ(told.size(), 1u);
  // An empty name is asked about, stored and logged as "Phone".
  hub_->Refuse(req->id);
  // Refuse used the code up, so the next attempt needs a new one. The nonce can stay the same
  // because each attempt is checked against its own commitment.
  code = hub_->NewCode().first;
  ASSERT_EQ(fromPhone("s3", pairMsg(code, phonePub(), "", np))[0]["t"], "pairwait");
  fromPhone("s3", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}});
  EXPECT_EQ(hub_->Request()->name, "Phone");
  EXPECT_EQ(told.back().codeFrom, CodeFrom::panel);
}

// The hub looks at the code first, then the key, then the commitment, and reports the first one
// that fails. The first two rows have several faults at once to pin that order; the later ones
// have a valid key and differ only in the commitment.
TEST_F(HubTest, PairIsCheckedInOrderAndAFailedCheckKeepsTheCode) {
  online();
  auto code = hub_->NewCode().first;
  // Picks a code that is sure to differ from the random one, even when that is "000000".
  const std::string other = code == "000000" ? "000001" : "000000";
  const std::string np = pairRandom(kPairNonceBytes);
  const std::string commit = b64Encode(sha256Raw(np));
  // A null why stands for no answer at all, which is different from a "pairfail".
  struct Case {
    const char* name;
    json m;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"wrong code, bad key, no commit",
       {{"t", "pair"}, {"code", other}, {"pub", "AAAA"}, {"name", "x"}},
       "wrong"},
      {"right code, bad key, no commit",
       {{"t", "pair"}, {"code", code}, {"pub", "AAAA"}, {"name", "x"}},
       "bad"},
      {"no commit", {{"t", "pair"}, {"code", code}, {"pub", phonePub()}, {"name", "x"}}, "bad"},
      {"commit of 31 bytes",
       {{"t", "pair"},
        {"code", code},
        {"pub", phonePub()},
        {"commit", b64Encode(std::string(31, 'c'))}},
       "bad"},
      {"commit of 33 bytes",
       {{"t", "pair"},
        {"code", code},
        {"pub", phonePub()},
        {"commit", b64Encode(std::string(33, 'c'))}},
       "bad"},
      {"commit in URL-safe base64",
       {{"t", "pair"}, {"code", code}, {"pub", phonePub()}, {"commit", "not base64!"}},
       "bad"},
      {"commit as a number: the whole message is dropped",
       {{"t", "pair"}, {"code", code}, {"pub", phonePub()}, {"commit", 5}},
       nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = fromPhone("s1", tc.m);
    if (!tc.why) {
      // A member of the wrong JSON type is not treated as a bad commitment: the message is ignored
      // without a reply.
      EXPECT_TRUE(r.empty());
    } else {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0], (json{{"t", "pairfail"}, {"why", tc.why}}));
    }
    // The same code is used by the rows that follow, so it has to survive each failure.
    EXPECT_EQ(hub_->Code().first, code);
  }
  EXPECT_EQ(logMsgs(), (std::vector<std::string>{"hub connected"}));  // none logged
  // The code still pairs.
  EXPECT_EQ(pairWith(code, phonePub())["t"], "paired");
}

// While one attempt is open, the code is taken. Later pair messages get "busy" whether they come
// from another sid or from the same one, and they must not change the name, key or sid that the
// user is being asked about.
TEST_F(HubTest, OneAttemptPerCodeTheWaitingOneIsUntouched) {
  online();
  auto code = hub_->NewCode().first;
  const std::string np = pairRandom(kPairNonceBytes);
  ASSERT_EQ(fromPhone("first", pairMsg(code, phonePub(), "First", np))[0]["t"], "pairwait");
  fromPhone("first", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}});
  // Kept as a copy so that the id can be compared after the other attempts, and so that Allow
  // answers the request the user was first shown.
  const auto req = hub_->Request();
  ASSERT_TRUE(req);
  // Whatever a second phone sends, even the first phone's own message again.
  for (const char* sid : {"second", "first"}) {
    for (const char* name : {"Second", "First"}) {
      EXPECT_EQ(fromPhone(sid, pairMsg(code, phonePub(), name, pairRandom(kPairNonceBytes))),
                (std::vector<json>{{{"t", "pairfail"}, {"why", "busy"}}}));
    }
  }
  // A wrong code is still "wrong", not "busy": the code is checked first.
  EXPECT_EQ(fromPhone("third", pairMsg(code == "1" ? "2" : "1", phonePub(), "T", np))[0]["why"],
            "wrong");
  EXPECT_EQ(hub_->Request()->id, req->id);
  EXPECT_EQ(hub_->Request()->name, "First");
  conn_->clear();
  ASSERT_TRUE(hub_->Allow(req->id));
  auto msgs = conn_->msgs();
  ASSERT_EQ(msgs.size(), 1u);
  // The answer goes to the sid that opened the attempt, not to the one that wrote last.
  EXPECT_EQ(msgs[0]["sid"], "first");
  EXPECT_EQ(msgs[0]["m"]["t"], "paired");
  EXPECT_EQ(cfg_->findPhone(msgs[0]["m"]["keyId"])->Name, "First");
  EXPECT_EQ(phones(), 1u);
}

// The nonce must hash to the commitment sent earlier, so a phone cannot choose its nonce after
// seeing the hub's. A mismatch ends the attempt at once, before the user is asked.
TEST_F(HubTest, ANonceThatDoesNotOpenTheCommitmentEndsTheAttempt) {
  online();
  auto code = hub_->NewCode().first;
  const std::string np = pairRandom(kPairNonceBytes);
  std::string flipped = np;
  // Changes the lowest bit of the last of the 16 bytes, the smallest possible difference at the
  // right length.
  flipped[15] = static_cast<char>(flipped[15] ^ 1);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one bit off", b64Encode(flipped)},
      {"the commitment itself", b64Encode(sha256Raw(np))},
      {"15 bytes", b64Encode(np.substr(0, 15))},
      {"17 bytes", b64Encode(np + "x")},
      {"not base64", "%%%"},
      {"empty", ""},
  };
  for (const auto& [name, nonce] : cases) {
    SCOPED_TRACE(name);
    // Each row opens a new attempt with the same code. This works only because the failure before
    // it both closed its attempt and kept the code; otherwise the answer would be "busy" or
    // "wrong".
    ASSERT_EQ(fromPhone("s1", pairMsg(code, phonePub(), "Pixel", np))[0]["t"], "pairwait");
    EXPECT_EQ(fromPhone("s1", {{"t", "pairnonce"}, {"nonce", nonce}}),
              (std::vector<json>{{{"t", "pairfail"}, {"why", "bad"}}}));
    EXPECT_FALSE(hub_->Request());
    EXPECT_EQ(phones(), 0u);
    EXPECT_EQ(hub_->Code().first, code);  // the code stays
  }
  // The attempt has ended: its right nonce now finds nothing, and a new attempt is not busy.
  EXPECT_TRUE(fromPhone("s1", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}}).empty());
  EXPECT_EQ(pairWith(code, phonePub())["t"], "paired");
}

// A phone that scanned the QR code knows a secret that is not sent over the hub link, and proves
// it with a value computed over its key, name and commitment. With a right proof the user is not
// asked; with a wrong one the attempt fails and does not fall back to asking.
TEST_F(HubTest, QrProofsCompleteWithoutAskingAndWrongOnesFail) {
  online();
  auto code = hub_->NewCode().first;
  const std::string secret = secretOf(*hub_);
  ASSERT_EQ(secret.size(), 16u);
  // 16 bytes are 128 bits, at 6 bits a character, so 22 characters are needed when the padding is
  // left out.
  EXPECT_EQ(hub_->CodeSecret().second.size(), 22u);
  const std::string oldSecret = secret;
  const std::string hubsPub = pubB64(generateKey());  // a key the hub put in
  const std::string np = pairRandom(kPairNonceBytes);
  const std::string commit = b64Encode(sha256Raw(np));
  std::string wrongSecret = secret;
  wrongSecret[0] = static_cast<char>(wrongSecret[0] ^ 1);
  struct Case {
    const char* name;
    std::string pub, proof;
  };
  // Each of the first four rows changes one input of the proof: the secret, the key, the name or
  // the commitment. Together they show that the proof covers each of these, so none can be swapped
  // while keeping a proof made for the others.
  const std::vector<Case> bad = {
      {"keyed with another secret", phonePub(),
       pairProof(wrongSecret, phonePub(), "Pixel", commit)},
      {"over the phone's key, sent with the hub's", hubsPub,
       pairProof(secret, phonePub(), "Pixel", commit)},
      {"over another name", phonePub(), pairProof(secret, phonePub(), "Pixel 2", commit)},
      {"over another commitment", phonePub(),
       pairProof(secret, phonePub(), "Pixel", b64Encode(sha256Raw("x")))},
      {"cut short", phonePub(),
       b64Encode(b64Decode(pairProof(secret, phonePub(), "Pixel", commit))->substr(0, 31))},
      {"not base64", phonePub(), "*"},
  };
  for (const auto& tc : bad) {
    SCOPED_TRACE(tc.name);
    json m = pairMsg(code, tc.pub, "Pixel", np, tc.proof);
    EXPECT_EQ(fromPhone("s1", m), (std::vector<json>{{{"t", "pairfail"}, {"why", "bad"}}}));
    EXPECT_EQ(hub_->Code().first, code);  // not the user's refusal: the code stays
    EXPECT_EQ(phones(), 0u);
  }
  // The right proof: the agent proves itself in "pairwait" and completes on the nonce.
  int asked = 0;
  hub_->setOnRequest([&](const PairRequest&) { ++asked; });
  auto w = fromPhone(
      "s1", pairMsg(code, phonePub(), "Pixel", np, pairProof(secret, phonePub(), "Pixel", commit)));
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(keysOf(w[0]), (std::set<std::string>{"agentPub", "nonce", "proof", "t"}));
  // The hub's proof covers its key and nonce as the base64 text it sent, so the phone can tell
  // that "agentPub" came from the holder of the QR secret before it reveals its nonce.
  EXPECT_EQ(w[0]["proof"], pairwaitProof(secret, w[0]["agentPub"].get<std::string>(),
                                         w[0]["nonce"].get<std::string>()));
  EXPECT_EQ(phones(), 0u);
  // Here the nonce is answered with "paired" directly, where an attempt without a proof would get
  // silence and wait for Allow.
  auto done = fromPhone("s1", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}});
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["t"], "paired");
  EXPECT_EQ(keysOf(done[0]), (std::set<std::string>{"agentPub", "keyId", "name", "pc", "t"}));
  EXPECT_EQ(cfg_->findPhone(done[0]["keyId"])->Pub, phonePub());
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(hub_->Request());
  EXPECT_EQ(hub_->Code().first, "");
  EXPECT_NE(logLines().back().find("paired Pixel"), std::string::npos);
  // A new code has a new secret; the old one proves nothing.
  code = hub_->NewCode().first;
  // The secret belongs to the code and is replaced with it, so an old picture of the QR code is of
  // no use even to someone who also has the new digits.
  EXPECT_NE(secretOf(*hub_), oldSecret);
  EXPECT_EQ(fromPhone("s2", pairMsg(code, phonePub(), "Pixel", np,
                                    pairProof(oldSecret, phonePub(), "Pixel", commit))),
            (std::vector<json>{{{"t", "pairfail"}, {"why", "bad"}}}));
  // Without a proof, the same phone is asked about.
  ASSERT_EQ(fromPhone("s2", pairMsg(code, phonePub(), "Pixel", np))[0].count("proof"), 0u);
  fromPhone("s2", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}});
  EXPECT_TRUE(hub_->Request());
  // The callback has been installed since before the proven attempt, so this one call belongs to
  // the attempt without a proof.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(phones(), 1u);
}

// The proof replaces the user's answer, not the commitment check. A nonce of the right length that
// does not match still ends the attempt, with nothing stored and the code kept.
TEST_F(HubTest, AProvenAttemptStillNeedsTheRightNonce) {
  online();
  auto code = hub_->NewCode().first;
  const std::string secret = secretOf(*hub_);
  const std::string np = pairRandom(kPairNonceBytes);
  const std::string commit = b64Encode(sha256Raw(np));
  ASSERT_EQ(fromPhone("s1", pairMsg(code, phonePub(), "Pixel", np,
                                    pairProof(secret, phonePub(), "Pixel", commit)))[0]["t"],
            "pairwait");
  EXPECT_EQ(fromPhone("s1", {{"t", "pairnonce"}, {"nonce", b64Encode(pairRandom(16))}}),
            (std::vector<json>{{{"t", "pairfail"}, {"why", "bad"}}}));
  EXPECT_EQ(phones(), 0u);
  EXPECT_EQ(hub_->Code().first, code);
}

// How a waiting request ends without the user's Allow.
struct DenyCase {
  const char* name;
  // Called while the request waits for an answer. It has to end the request; the checks common to
  // the rows are made after it returns.
  std::function<void(Hub&, FakeClock&, const PairRequest&)> act;
  bool codeReplaced;  // a new code took the old one's place
};

// However a waiting request ends, the phone gets one "denied", one refusal is logged and the code
// is gone. This differs from a failed check, which answers "bad" or "wrong" and keeps the code.
TEST_F(HubTest, RefuseCancelTimeoutAndExpiryDenyAndClearTheCode) {
  const std::vector<DenyCase> cases = {
      {"Refuse", [](Hub& h, FakeClock&, const PairRequest& r) { EXPECT_TRUE(h.Refuse(r.id)); },
       false},
      {"Cancel on the phone: bye for its sid",
       [](Hub& h, FakeClock&, const PairRequest&) { h.handle(R"({"t":"bye","sid":"s1"})"); },
       false},
      {"two minutes without an answer",
       [](Hub& h, FakeClock& c, const PairRequest&) {
         c.advance(2min);
         h.expirePairing();
         EXPECT_TRUE(h.Request());  // at the limit it still waits
         c.advance(1ms);
         h.expirePairing();
       },
       false},
      {"the time is up when the panel looks",
       [](Hub& h, FakeClock& c, const PairRequest&) {
         // expirePairing is deliberately not called: reading the request notices by itself that
         // its time is up and ends it with the same denial.
         c.advance(2min + 1ms);
         EXPECT_FALSE(h.Request());
       },
       false},
      {"Allow after the time is up",
       [](Hub& h, FakeClock& c, const PairRequest& r) {
         // The limit is enforced at the moment of the answer too, so a late Allow denies the phone
         // instead of pairing it.
         c.advance(2min + 1ms);
         EXPECT_FALSE(h.Allow(r.id));
       },
       false},
      {"a new code", [](Hub& h, FakeClock&, const PairRequest&) { h.NewCode(); }, true},
  };
  online();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto code = hub_->NewCode().first;
    const std::string np = pairRandom(kPairNonceBytes);
    ASSERT_EQ(fromPhone("s1", pairMsg(code, phonePub(), "Pixel", np))[0]["t"], "pairwait");
    fromPhone("s1", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}});
    auto req = hub_->Request();
    ASSERT_TRUE(req);
    int changes = 0;
    // Installed after the request is open, so only changes caused by the action are counted.
    hub_->setOnChange([&] { ++changes; });
    conn_->clear();
    const size_t logged = logMsgs().size();
    tc.act(*hub_, clock_, *req);
    // The callback holds a reference to changes, which lives only for this pass of the loop, so it
    // has to be removed before the pass ends.
    hub_->setOnChange(nullptr);
    std::vector<json> toPhone;
    // Keeps only what is addressed to a phone. In the row with a new code the hub also announces
    // that code, and this must not be counted as an answer.
    for (auto& env : conn_->msgs())
      if (env["t"] == "to") toPhone.push_back(env);
    ASSERT_EQ(toPhone.size(), 1u);
    EXPECT_EQ(toPhone[0]["sid"], "s1");
    EXPECT_EQ(toPhone[0]["m"], (json{{"t", "pairfail"}, {"why", "denied"}}));
    EXPECT_FALSE(hub_->Request());
    EXPECT_EQ(phones(), 0u);
    // A lower bound, because one action can report more than one change, such as the end of a
    // request and a new code.
    EXPECT_GE(changes, 1);
    if (tc.codeReplaced) {
      EXPECT_NE(hub_->Code().first, "");
    } else {
      // The refused attempt used the code up.
      EXPECT_EQ(hub_->Code().first, "");
      EXPECT_EQ(fromPhone("s2", pairMsg(code, phonePub(), "Pixel", np))[0]["why"], "wrong");
    }
    auto lines = logMsgs();
    ASSERT_GT(lines.size(), logged);
    // Counts from the number of lines noted before the action, so refusals logged by earlier rows
    // are left out and a double entry for this one would show.
    EXPECT_EQ(std::count(lines.begin() + static_cast<long>(logged), lines.end(),
                         "pairing refused: Pixel"),
              1);
    // Its answer has no more effect.
    EXPECT_FALSE(hub_->Allow(req->id));
    EXPECT_FALSE(hub_->Refuse(req->id));
    EXPECT_EQ(phones(), 0u);
  }
}

// A request ends at the earlier of its own limit and its code's expiry. It starts at minute 9, so
// its two minutes would last until minute 11, but the code's ten end it just after minute 10.
TEST_F(HubTest, ACodeThatExpiresWhileTheUserIsAskedEndsTheRequest) {
  online();
  auto code = hub_->NewCode().first;
  clock_.advance(9min);  // one minute of the code left: less than the two of a request
  const std::string np = pairRandom(kPairNonceBytes);
  ASSERT_EQ(fromPhone("s1", pairMsg(code, phonePub(), "Pixel", np))[0]["t"], "pairwait");
  fromPhone("s1", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}});
  clock_.advance(1min);
  hub_->expirePairing();
  ASSERT_TRUE(hub_->Request());  // the code's last valid moment
  conn_->clear();
  clock_.advance(1ms);
  hub_->expirePairing();
  EXPECT_EQ(conn_->msgs().at(0)["m"], (json{{"t", "pairfail"}, {"why", "denied"}}));
  EXPECT_FALSE(hub_->Request());
  EXPECT_EQ(logMsgs().back(), "pairing refused: Pixel");
}

// An attempt is bound by the same two-minute limit and the same "bye" before its nonce arrives.
// Without that, a phone that never sends one would keep the code busy.
TEST_F(HubTest, AttemptsWaitingForTheirNonceEndTheSameWay) {
  online();
  for (const char* how : {"bye", "timeout"}) {
    SCOPED_TRACE(how);
    auto code = hub_->NewCode().first;
    ASSERT_EQ(fromPhone("s1", pairMsg(code, phonePub(), "Pixel", pairRandom(16)))[0]["t"],
              "pairwait");
    conn_->clear();
    if (std::string(how) == "bye") {
      hub_->handle(R"({"t":"bye","sid":"s1"})");
    } else {
      clock_.advance(2min + 1ms);
      hub_->expirePairing();
    }
    EXPECT_EQ(conn_->msgs().at(0)["m"], (json{{"t", "pairfail"}, {"why", "denied"}}));
    EXPECT_EQ(hub_->Code().first, "");
    EXPECT_EQ(logMsgs().back(), "pairing refused: Pixel");
  }
}

// The id must match exactly. An empty id, one with a character added, one with its first character
// cut and a "*" are all turned down without ending the request, so a stale or malformed answer
// cannot decide it.
TEST_F(HubTest, AnswersNamingAnotherRequestDoNothing) {
  online();
  auto code = hub_->NewCode().first;
  EXPECT_FALSE(hub_->Allow(""));
  const std::string np = pairRandom(kPairNonceBytes);
  ASSERT_EQ(fromPhone("s1", pairMsg(code, phonePub(), "Pixel", np))[0]["t"], "pairwait");
  // Before the nonce nobody has been asked: nothing to allow yet, even knowing the id.
  EXPECT_FALSE(hub_->Allow(""));
  fromPhone("s1", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}});
  const auto req = hub_->Request().value();
  conn_->clear();
  const std::vector<std::string> others = {"", req.id + "x", req.id.substr(1), "*"};
  for (const auto& id : others) {
    EXPECT_FALSE(hub_->Allow(id)) << id;
    EXPECT_FALSE(hub_->Refuse(id)) << id;
  }
  // A bye for another phone's sid leaves it waiting too.
  hub_->handle(R"({"t":"bye","sid":"s2"})");
  EXPECT_TRUE(conn_->texts().empty());
  EXPECT_EQ(hub_->Request()->id, req.id);
  EXPECT_EQ(phones(), 0u);
  // Shows that the request was still open after the refused answers: the exact id is accepted and
  // stores one phone.
  EXPECT_TRUE(hub_->Allow(req.id));
  EXPECT_EQ(phones(), 1u);
}

TEST(PairingTimer, TheHubEndsARequestWhenItsTimeIsUpOnItsOwn) {
  // The real clock and a shortened wait: nobody calls expirePairing.
  const auto dir = std::filesystem::temp_directory_path() / ("hub_timer_test_" + randB64(6));
  std::filesystem::create_directories(dir);
  {
    // The inner block ends the lives of the hub and the store before the directory they use is
    // removed.
    ConfigStore cfg(dir.string());
    ASSERT_EQ(cfg.loadConfig(), "");
    HubOptions o;
    // Shortens the two-minute limit so that the test can wait it out in real time.
    o.approvalTTL = 80ms;
    Hub hub(cfg, o);
    auto conn = std::make_shared<FakeConn>();
    hub.attach(conn);
    const auto code = hub.NewCode().first;
    const std::string np = pairRandom(kPairNonceBytes);
    hub.handle(
        json{{"t", "from"}, {"sid", "s1"}, {"m", pairMsg(code, phonePub(), "Pixel", np)}}.dump());
    hub.handle(
        json{{"t", "from"}, {"sid", "s1"}, {"m", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}}}}
            .dump());
    ASSERT_TRUE(hub.Request());
    // Blocks until the third text has been written, which comes from the hub's own timer and not
    // from a call made by this test.
    ASSERT_TRUE(conn->waitCount(3));  // the code's hash, "pairwait", then the denial
    auto msgs = conn->msgs();
    EXPECT_EQ(msgs.back()["m"], (json{{"t", "pairfail"}, {"why", "denied"}}));
    EXPECT_EQ(hub.Code().first, "");
  }
  std::filesystem::remove_all(dir);
}

// On Linux the fallback is tested in a child process with its own name space, so emptying the host
// name there does not touch the machine or the other tests. The child exits with 3 if it cannot
// set this up, 1 if the name is not the fallback and 0 on success, which keeps a lack of rights
// apart from a wrong result.
TEST(HostName, TheSystemsNameOrThisPC) {
  const std::string os = osHostName();
  EXPECT_EQ(hostName(), os.empty() ? "This PC" : os);
#ifdef __linux__
  // With the system's name empty, in a name space of its own.
  EXPECT_EXIT(
      {
        if (unshare(CLONE_NEWUTS) != 0 || sethostname("", 0) != 0) std::_Exit(3);
        std::_Exit(osHostName().empty() && hostName() == "This PC" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
