// The hub link's message logic over an attached in-memory connection: pairing codes, the
// pairing handshake, ICE servers, dispatch of received messages and the lock rules.
#ifdef __linux__
#include <sched.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "config.h"
#include "fake_clock.h"
#include "hub.h"
#include "json_depth.h"
#include "keys.h"
#include "log.h"
#include "pairing.h"
#include "platform.h"

using namespace tovi;
using namespace std::chrono_literals;
using tovi_test::FakeClock;
using json = nlohmann::json;

namespace {

// Records every text written; optionally blocks writes until released.
class FakeConn : public HubConn {
 public:
  std::string writeText(const std::string& text) override {
    std::unique_lock l(m_);
    texts_.push_back(text);
    cv_.notify_all();
    cv_.wait(l, [&] { return !hold_; });
    return "";
  }
  std::vector<std::string> texts() {
    std::lock_guard l(m_);
    return texts_;
  }
  std::vector<json> msgs() {
    std::vector<json> out;
    for (auto& t : texts()) out.push_back(json::parse(t));
    return out;
  }
  // Waits until at least n texts were written.
  bool waitCount(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return texts_.size() >= n; });
  }
  void hold(bool h) {
    std::lock_guard l(m_);
    hold_ = h;
    cv_.notify_all();
  }
  void clear() {
    std::lock_guard l(m_);
    texts_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
  bool hold_ = false;
};

class FakeSink : public SessionSink {
 public:
  void startSession(const std::string& sid, const std::string& keyId) override {
    record("start " + sid + " " + keyId);
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return !blockStart_; });
  }
  void answerSession(const std::string& sid, const std::string& sdp,
                     const std::string& sig) override {
    record("answer " + sid + " " + sdp + " " + sig);
  }
  void closeSession(const std::string& sid) override { record("close " + sid); }

  std::vector<std::string> calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  bool waitCount(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, limit, [&] { return calls_.size() >= n; });
  }
  void blockStart(bool b) {
    std::lock_guard l(m_);
    blockStart_ = b;
    cv_.notify_all();
  }

 private:
  void record(std::string s) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool blockStart_ = false;
};

// A valid phone key in its text form.
std::string phonePub() {
  static const std::string pub = pubB64(generateKey());
  return pub;
}

// A phone's "pair" committing to np (and its proof when given).
json pairMsg(const std::string& code, const std::string& pub, const std::string& name,
             const std::string& np, const std::string& proof = "") {
  json m{{"t", "pair"},
         {"code", code},
         {"pub", pub},
         {"name", name},
         {"commit", b64Encode(sha256Raw(np))}};
  if (!proof.empty()) m["proof"] = proof;
  return m;
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("hub_link_test_" + randB64(6));
    std::filesystem::create_directories(dir_);
    cfg_ = std::make_unique<ConfigStore>(dir_.string());
    ASSERT_EQ(cfg_->loadConfig(), "");
    HubOptions o;
    o.iceWait = 150ms;
    o.fallbackStun = "stun.example.net:3478";
    hub_ = std::make_unique<Hub>(*cfg_, o, clock_);
    hub_->setSessions(&sink_);
    setLogSink([this](const std::string& line) {
      std::lock_guard l(logM_);
      log_.push_back(line);
    });
  }
  void TearDown() override {
    setLogSink(nullptr);
    hub_.reset();
    std::filesystem::remove_all(dir_);
  }
  void online() { hub_->attach(conn_); }
  std::vector<std::string> logLines() {
    std::lock_guard l(logM_);
    return log_;
  }
  // The log's messages, without the time in front and the line's end.
  std::vector<std::string> logMsgs() {
    std::vector<std::string> out;
    for (std::string l : logLines()) {
      if (!l.empty() && l.back() == '\n') l.pop_back();
      out.push_back(l.size() >= 20 ? l.substr(20) : l);
    }
    return out;
  }
  size_t phones() {
    return cfg_->locked([](Config& c) { return c.Phones ? c.Phones->size() : size_t{0}; });
  }
  // Hands one phone message for sid to handle; returns the "m" of every reply it caused.
  std::vector<json> fromPhone(const std::string& sid, json m) {
    conn_->clear();
    hub_->handle(json{{"t", "from"}, {"sid", sid}, {"m", std::move(m)}}.dump());
    std::vector<json> out;
    for (auto& env : conn_->msgs()) {
      EXPECT_EQ(env["t"], "to");
      EXPECT_EQ(env["sid"], sid);
      out.push_back(env["m"]);
    }
    return out;
  }
  // The whole exchange of a phone typing the code: "pair", "pairnonce", then the user
  // allows the request. Returns the phone's last reply ("paired", or the "pairfail" that
  // ended it early).
  json pairWith(const std::string& code, const std::string& pub, const std::string& name = "Pixel",
                const std::string& sid = "s1") {
    const std::string np = pairRandom(kPairNonceBytes);
    auto r = fromPhone(sid, pairMsg(code, pub, name, np));
    EXPECT_EQ(r.size(), 1u);
    if (r.empty()) return json();
    if (r[0]["t"] != "pairwait") return r[0];
    // Nothing is stored before the user allows it.
    const size_t before = phones();
    EXPECT_TRUE(fromPhone(sid, {{"t", "pairnonce"}, {"nonce", b64Encode(np)}}).empty());
    EXPECT_EQ(phones(), before);
    auto req = hub_->Request();
    EXPECT_TRUE(req);
    if (!req) return json();
    conn_->clear();
    EXPECT_TRUE(hub_->Allow(req->id));
    auto msgs = conn_->msgs();
    // A successful pairing writes nothing else to the hub.
    EXPECT_EQ(msgs.size(), 1u);
    if (msgs.empty()) return json();
    EXPECT_EQ(msgs[0]["t"], "to");
    EXPECT_EQ(msgs[0]["sid"], sid);
    return msgs[0]["m"];
  }

  std::filesystem::path dir_;
  std::unique_ptr<ConfigStore> cfg_;
  FakeClock clock_;
  FakeSink sink_;
  std::shared_ptr<FakeConn> conn_ = std::make_shared<FakeConn>();
  std::unique_ptr<Hub> hub_;
  std::mutex logM_;
  std::vector<std::string> log_;
};

std::set<std::string> keysOf(const json& j) {
  std::set<std::string> k;
  for (auto it = j.begin(); it != j.end(); ++it) k.insert(it.key());
  return k;
}

// ---------------------------------------------------------------------------------------
// Codes

TEST_F(HubTest, NewCodeIsSixDigitsRegisteredByItsHashOnly) {
  online();
  conn_->clear();
  auto [code, exp] = hub_->NewCode();
  ASSERT_EQ(code.size(), 6u);
  for (char c : code) EXPECT_TRUE(c >= '0' && c <= '9') << code;
  EXPECT_EQ(exp - clock_.now(), std::chrono::minutes(10));
  auto texts = conn_->texts();
  ASSERT_EQ(texts.size(), 1u);
  // Exactly "hash" and "t", in that order; neither the code nor its expiry.
  EXPECT_EQ(texts[0], "{\"hash\":\"" + sha256Hex(code) + "\",\"t\":\"code\"}");
}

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
  EXPECT_EQ(changes, 1);
}

TEST_F(HubTest, CodeIsRegisteredOnEveryConnectionWhileActive) {
  auto code = hub_->NewCode().first;  // offline: nothing can be written
  EXPECT_TRUE(conn_->texts().empty());
  online();
  ASSERT_EQ(conn_->msgs().size(), 1u);
  EXPECT_EQ(conn_->msgs()[0], (json{{"t", "code"}, {"hash", sha256Hex(code)}}));
  hub_->detach();
  conn_->clear();
  hub_->attach(conn_);
  ASSERT_EQ(conn_->msgs().size(), 1u);
  EXPECT_EQ(conn_->msgs()[0]["hash"], sha256Hex(code));
  // Once expired, a reconnection registers nothing.
  hub_->detach();
  conn_->clear();
  clock_.advance(11min);
  hub_->attach(conn_);
  EXPECT_TRUE(conn_->texts().empty());
  // pushCode with no active code sends nothing.
  hub_->pushCode();
  EXPECT_TRUE(conn_->texts().empty());
}

TEST_F(HubTest, SendWhileOfflineWritesNothing) {
  EXPECT_EQ(hub_->send(json{{"t", "ping"}}), "offline");
  EXPECT_FALSE(hub_->Online());
  online();
  EXPECT_TRUE(hub_->Online());
  EXPECT_EQ(hub_->send(json{{"t", "ping"}}), "");
  EXPECT_EQ(conn_->texts().back(), "{\"t\":\"ping\"}");
  hub_->detach();
  EXPECT_EQ(hub_->send(json{{"t", "ping"}}), "offline");
}

// ---------------------------------------------------------------------------------------
// Pairing

TEST_F(HubTest, PairedReplyCarriesExactlyTheIdentity) {
  online();
  auto code = hub_->NewCode().first;
  const std::string np = pairRandom(kPairNonceBytes);
  ASSERT_EQ(fromPhone("sid-7", pairMsg(code, phonePub(), "Ana", np))[0]["t"], "pairwait");
  ASSERT_TRUE(fromPhone("sid-7", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}}).empty());
  conn_->clear();
  ASSERT_TRUE(hub_->Allow(hub_->Request().value().id));
  auto texts = conn_->texts();
  ASSERT_EQ(texts.size(), 1u);
  // Envelope and reply members in ascending order of their names.
  EXPECT_EQ(texts[0].rfind("{\"m\":{\"agentPub\":", 0), 0u) << texts[0];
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
  auto stored = cfg_->findPhone(keyId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Pub, phonePub());
  EXPECT_EQ(stored->Name, "Ana");
  EXPECT_EQ(stored->LastUsed, 0);
  EXPECT_GT(stored->Added, int64_t{1600000000000});
  EXPECT_EQ(hub_->Code().first, "");  // used up
  auto lines = logLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("paired Ana"), std::string::npos);
}

struct PairCase {
  const char* name;
  // Runs before the request; returns the code to send.
  std::function<std::string(Hub&, FakeClock&)> setup;
  bool validPub;
  const char* want;  // "paired", "wrong" or "bad"
};

TEST_F(HubTest, PairingOutcomes) {
  const std::vector<PairCase> cases = {
      {"no code", [](Hub&, FakeClock&) { return std::string("123456"); }, true, "wrong"},
      {"fresh code", [](Hub& h, FakeClock&) { return h.NewCode().first; }, true, "paired"},
      {"code at its last valid moment",
       [](Hub& h, FakeClock& c) {
         auto code = h.NewCode().first;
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
    hub_->clearCode();
    const size_t before = phones();
    const std::string code = tc.setup(*hub_, clock_);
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

TEST_F(HubTest, SecondUseOfACodeIsWrong) {
  online();
  auto code = hub_->NewCode().first;
  EXPECT_EQ(pairWith(code, phonePub())["t"], "paired");
  EXPECT_EQ(pairWith(code, phonePub()), (json{{"t", "pairfail"}, {"why", "wrong"}}));
  EXPECT_EQ(phones(), 1u);
}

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

TEST_F(HubTest, EmptyNameBecomesPhone) {
  online();
  auto code = hub_->NewCode().first;
  json m = pairWith(code, phonePub(), "");
  ASSERT_EQ(m["t"], "paired");
  EXPECT_EQ(cfg_->findPhone(m["keyId"])->Name, "Phone");
  EXPECT_NE(logLines().back().find("paired Phone"), std::string::npos);
}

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
  hub_->detach();
  EXPECT_EQ(calls, 4);
}

// The QR secret of the active code, as raw bytes.
std::string secretOf(Hub& h) {
  std::string s = h.CodeSecret().second;
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  return b64Decode(s).value_or("");
}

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
  code = hub_->Code().first;
  auto r = fromPhone("c", pairMsg(code, phonePub(), "Pixel", pairRandom(kPairNonceBytes)));
  ASSERT_EQ(r[0]["t"], "pairwait");
  nonces.insert(b64Decode(r[0]["nonce"].get<std::string>()).value());
  EXPECT_EQ(nonces.size(), 2u);
}

TEST_F(HubTest, RequestShowsTheNameAndTheCheckNumberThePhoneComputes) {
  online();
  std::vector<PairRequest> told;
  hub_->setOnRequest([&](const PairRequest& r) {
    hub_->Request();  // takes mu: called without it held
    told.push_back(r);
  });
  auto code = hub_->NewCode(CodeFrom::start).first;
  const std::string np = pairRandom(kPairNonceBytes);
  auto w = fromPhone("s1", pairMsg(code, phonePub(), "Ana's <Pixel>", np));
  ASSERT_EQ(w[0]["t"], "pairwait");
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
  code = hub_->NewCode().first;
  ASSERT_EQ(fromPhone("s3", pairMsg(code, phonePub(), "", np))[0]["t"], "pairwait");
  fromPhone("s3", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}});
  EXPECT_EQ(hub_->Request()->name, "Phone");
  EXPECT_EQ(told.back().codeFrom, CodeFrom::panel);
}

TEST_F(HubTest, PairIsCheckedInOrderAndAFailedCheckKeepsTheCode) {
  online();
  auto code = hub_->NewCode().first;
  const std::string other = code == "000000" ? "000001" : "000000";
  const std::string np = pairRandom(kPairNonceBytes);
  const std::string commit = b64Encode(sha256Raw(np));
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
      EXPECT_TRUE(r.empty());
    } else {
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0], (json{{"t", "pairfail"}, {"why", tc.why}}));
    }
    EXPECT_EQ(hub_->Code().first, code);
  }
  EXPECT_EQ(logMsgs(), (std::vector<std::string>{"hub connected"}));  // none logged
  // The code still pairs.
  EXPECT_EQ(pairWith(code, phonePub())["t"], "paired");
}

TEST_F(HubTest, OneAttemptPerCodeTheWaitingOneIsUntouched) {
  online();
  auto code = hub_->NewCode().first;
  const std::string np = pairRandom(kPairNonceBytes);
  ASSERT_EQ(fromPhone("first", pairMsg(code, phonePub(), "First", np))[0]["t"], "pairwait");
  fromPhone("first", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}});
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
  EXPECT_EQ(msgs[0]["sid"], "first");
  EXPECT_EQ(msgs[0]["m"]["t"], "paired");
  EXPECT_EQ(cfg_->findPhone(msgs[0]["m"]["keyId"])->Name, "First");
  EXPECT_EQ(phones(), 1u);
}

TEST_F(HubTest, ANonceThatDoesNotOpenTheCommitmentEndsTheAttempt) {
  online();
  auto code = hub_->NewCode().first;
  const std::string np = pairRandom(kPairNonceBytes);
  std::string flipped = np;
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

TEST_F(HubTest, QrProofsCompleteWithoutAskingAndWrongOnesFail) {
  online();
  auto code = hub_->NewCode().first;
  const std::string secret = secretOf(*hub_);
  ASSERT_EQ(secret.size(), 16u);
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
  EXPECT_EQ(w[0]["proof"], pairwaitProof(secret, w[0]["agentPub"].get<std::string>(),
                                         w[0]["nonce"].get<std::string>()));
  EXPECT_EQ(phones(), 0u);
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
  EXPECT_NE(secretOf(*hub_), oldSecret);
  EXPECT_EQ(fromPhone("s2", pairMsg(code, phonePub(), "Pixel", np,
                                    pairProof(oldSecret, phonePub(), "Pixel", commit))),
            (std::vector<json>{{{"t", "pairfail"}, {"why", "bad"}}}));
  // Without a proof, the same phone is asked about.
  ASSERT_EQ(fromPhone("s2", pairMsg(code, phonePub(), "Pixel", np))[0].count("proof"), 0u);
  fromPhone("s2", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}});
  EXPECT_TRUE(hub_->Request());
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(phones(), 1u);
}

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
  std::function<void(Hub&, FakeClock&, const PairRequest&)> act;
  bool codeReplaced;  // a new code took the old one's place
};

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
         c.advance(2min + 1ms);
         EXPECT_FALSE(h.Request());
       },
       false},
      {"Allow after the time is up",
       [](Hub& h, FakeClock& c, const PairRequest& r) {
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
    hub_->setOnChange([&] { ++changes; });
    conn_->clear();
    const size_t logged = logMsgs().size();
    tc.act(*hub_, clock_, *req);
    hub_->setOnChange(nullptr);
    std::vector<json> toPhone;
    for (auto& env : conn_->msgs())
      if (env["t"] == "to") toPhone.push_back(env);
    ASSERT_EQ(toPhone.size(), 1u);
    EXPECT_EQ(toPhone[0]["sid"], "s1");
    EXPECT_EQ(toPhone[0]["m"], (json{{"t", "pairfail"}, {"why", "denied"}}));
    EXPECT_FALSE(hub_->Request());
    EXPECT_EQ(phones(), 0u);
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
    EXPECT_EQ(std::count(lines.begin() + static_cast<long>(logged), lines.end(),
                         "pairing refused: Pixel"),
              1);
    // Its answer has no more effect.
    EXPECT_FALSE(hub_->Allow(req->id));
    EXPECT_FALSE(hub_->Refuse(req->id));
    EXPECT_EQ(phones(), 0u);
  }
}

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
  EXPECT_TRUE(hub_->Allow(req.id));
  EXPECT_EQ(phones(), 1u);
}

TEST(PairingTimer, TheHubEndsARequestWhenItsTimeIsUpOnItsOwn) {
  // The real clock and a shortened wait: nobody calls expirePairing.
  const auto dir = std::filesystem::temp_directory_path() / ("hub_timer_test_" + randB64(6));
  std::filesystem::create_directories(dir);
  {
    ConfigStore cfg(dir.string());
    ASSERT_EQ(cfg.loadConfig(), "");
    HubOptions o;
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
    ASSERT_TRUE(conn->waitCount(3));  // the code's hash, "pairwait", then the denial
    auto msgs = conn->msgs();
    EXPECT_EQ(msgs.back()["m"], (json{{"t", "pairfail"}, {"why", "denied"}}));
    EXPECT_EQ(hub.Code().first, "");
  }
  std::filesystem::remove_all(dir);
}

TEST_F(HubTest, HubToldAppAddressIsKeptAndAnnounced) {
  cfg_->locked([](Config& c) { return c.Hub = "wss://192.168.1.5:8443"; });
  online();
  std::atomic<int> calls{0};
  hub_->setOnChange([&] {
    hub_->AppURL();  // takes mu: must be called without it held
    ++calls;
  });
  // Before the hub tells one: the hub's own address.
  EXPECT_EQ(hub_->AppURL(), "https://192.168.1.5:8443/remote/app");
  hub_->handle(R"({"t":"hub","app":"https://192.168.1.5:8443/phone/"})");
  EXPECT_EQ(hub_->AppURL(), "https://192.168.1.5:8443/phone/");
  EXPECT_EQ(calls, 1);
  hub_->handle(R"({"t":"hub","app":"https://192.168.1.5:8443/phone/"})");
  EXPECT_EQ(calls, 1);  // unchanged: no notification
  // Addresses a page must not show are ignored.
  for (const char* bad :
       {R"({"t":"hub","app":"http://x/remote/app"})", R"({"t":"hub","app":"https://x/<script>"})",
        R"({"t":"hub","app":"https://x/a b"})", R"({"t":"hub","app":"https://"})",
        R"({"t":"hub","app":7})", R"({"t":"hub"})"}) {
    hub_->handle(bad);
    EXPECT_EQ(hub_->AppURL(), "https://192.168.1.5:8443/phone/") << bad;
  }
  EXPECT_EQ(calls, 1);
  // One naming another host is kept but not shown: the hub's own address is.
  hub_->handle(R"({"t":"hub","app":"https://192.168.1.5@evil.example/remote/app"})");
  EXPECT_EQ(hub_->AppURL(), "https://192.168.1.5:8443/remote/app");
  EXPECT_TRUE(conn_->texts().empty() || conn_->msgs()[0]["t"] == "code");  // nothing is answered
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

// ---------------------------------------------------------------------------------------
// Dispatch of received messages

TEST_F(HubTest, ReceivedMessagesReachTheSessionSide) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {R"({"t":"bye","sid":"a"})", {"close a"}},
      {R"({"T":"bye","SID":"b"})", {"close b"}},
      {R"({"t":"BYE","sid":"b2"})", {}},
      {R"({"sid":"c","t":"bye","extra":{"x":[1,2]}})", {"close c"}},
      {R"({"t":"bye","sid":5})", {}},
      {R"({"t":"from","sid":"d","m":{"t":"answer","sdp":"v=0","sig":"S"}})", {"answer d v=0 S"}},
      {R"({"t":"from","sid":"e","m":{"T":"answer","SDP":"x","Sig":"y"}})", {"answer e x y"}},
      {R"({"t":"from","sid":"f","m":"{\"t\":\"answer\",\"sdp\":\"x\"}"})", {}},
      {R"({"t":"from","sid":"g"})", {}},
      {R"({"t":"from","sid":"h","m":{"t":"answer","sdp":1}})", {}},
      {R"({"t":"from","sid":"i","m":{"t":"other"}})", {}},
      {R"({"t":"from","sid":"j","m":[1]})", {}},
      {R"({"t":"welcome","sid":"k"})", {}},
      {R"(not json)", {}},
      {R"(["t","bye"])", {}},
      {R"("bye")", {}},
      {R"({"t":"bye","sid":"l"} trailing)", {}},
      {"", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.in);
    const size_t before = sink_.calls().size();
    hub_->handle(tc.in);
    auto calls = sink_.calls();
    std::vector<std::string> got(calls.begin() + static_cast<long>(before), calls.end());
    EXPECT_EQ(got, tc.want);
  }
  // Dropped messages are neither answered nor logged.
  EXPECT_TRUE(conn_->texts().empty());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(HubTest, HelloIsHandedOverInArrivalOrder) {
  // The session side queues each start and returns at once: no task per hello here.
  hub_->handle(R"({"t":"from","sid":"s9","m":{"t":"hello","keyId":"K1"}})");
  hub_->handle(R"({"t":"bye","sid":"s9"})");
  hub_->handle(R"({"t":"from","sid":"s9","m":{"t":"hello","keyId":"K2"}})");
  EXPECT_EQ(sink_.calls(), (std::vector<std::string>{"start s9 K1", "close s9", "start s9 K2"}));
}

TEST_F(HubTest, DeeplyNestedMessagesAreDroppedWhole) {
  auto nest = [](int depth, const std::string& inner) {
    return std::string(static_cast<size_t>(depth), '[') + inner +
           std::string(static_cast<size_t>(depth), ']');
  };
  // 100,000 levels (200 KB) in the members kept as raw text: dropped, nothing recurses.
  hub_->handle(R"({"t":"from","sid":"x","m":)" + nest(100000, "") + "}");
  hub_->handle(R"({"t":"ice","servers":)" + nest(100000, "") + "}");
  hub_->handle(R"({"t":"bye","sid":"y","z":)" + nest(65, "") + "}");
  EXPECT_TRUE(sink_.calls().empty());
  // 64 levels in all are still read.
  hub_->handle(R"({"t":"bye","sid":"z","z":)" + nest(63, "") + "}");
  EXPECT_EQ(sink_.calls(), (std::vector<std::string>{"close z"}));
}

TEST(JsonDepth, Table) {
  struct Case {
    const char* name;
    std::string text;
    bool within;
  };
  const std::vector<Case> cases = {
      {"flat", R"({"a":1})", true},
      {"64 levels", std::string(64, '[') + std::string(64, ']'), true},
      {"65 levels", std::string(65, '[') + std::string(65, ']'), false},
      {"brackets inside strings", R"({"a":")" + std::string(100, '[') + R"("})", true},
      {"escaped quote keeps the string open", R"([""[[[[", 1])", true},
      {"mixed objects and arrays", std::string(40, '[') + std::string(30, '{'), false},
      {"closing brackets first", std::string(100, ']') + "[[", true},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonDepthWithin(c.text), c.within) << c.name;
}

TEST_F(HubTest, NoSessionSideMeansNothingHappens) {
  hub_->setSessions(nullptr);
  hub_->handle(R"({"t":"from","sid":"a","m":{"t":"hello","keyId":"K"}})");
  hub_->handle(R"({"t":"from","sid":"a","m":{"t":"answer","sdp":"x","sig":"y"}})");
  hub_->handle(R"({"t":"bye","sid":"a"})");
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(sink_.calls().empty());
}

TEST_F(HubTest, WriteHoldsTheLockUntilItReturns) {
  online();
  conn_->hold(true);
  auto writer = std::async(std::launch::async, [&] { return hub_->send(json{{"t", "ping"}}); });
  ASSERT_TRUE(conn_->waitCount(1));
  auto reader = std::async(std::launch::async, [&] { return hub_->Online(); });
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  conn_->hold(false);
  EXPECT_EQ(writer.get(), "");
  EXPECT_TRUE(reader.get());
}

// ---------------------------------------------------------------------------------------
// ICE servers

class IceTest : public HubTest {
 protected:
  // Starts ICE() in a task and waits until its request reached the hub.
  std::future<std::string> ask(size_t requestsSoFar) {
    auto f = std::async(std::launch::async, [&] { return hub_->ICE(); });
    EXPECT_TRUE(conn_->waitCount(requestsSoFar + 1));
    return f;
  }
  size_t iceRequests() {
    size_t n = 0;
    for (auto& m : conn_->msgs()) n += m == json{{"t", "ice"}};
    return n;
  }
  const std::string fallback = R"([{"urls":["stun:stun.example.net:3478"]}])";
  const std::string list = R"([{"urls":["turn:t.example:3478"],"username":"u","credential":"c"}])";
};

TEST_F(IceTest, AnswerIsCachedForTwelveHours) {
  online();
  auto f = ask(0);
  EXPECT_EQ(conn_->texts()[0], "{\"t\":\"ice\"}");
  hub_->handle(R"({"t":"ice","servers":)" + list + "}");
  EXPECT_EQ(f.get(), list);
  clock_.advance(12h - 1ms);
  EXPECT_EQ(hub_->ICE(), list);
  EXPECT_EQ(iceRequests(), 1u);
  clock_.advance(1ms);
  auto g = ask(1);
  hub_->handle(R"({"t":"ice","servers":[]})");
  EXPECT_EQ(g.get(), "[]");
  EXPECT_EQ(iceRequests(), 2u);
  // An empty array is a list like any other: cached.
  EXPECT_EQ(hub_->ICE(), "[]");
  EXPECT_EQ(iceRequests(), 2u);
}

TEST_F(IceTest, SilentOrOfflineHubGivesTheFallbackUncached) {
  // Offline or silent, every call waits out its whole limit (150 ms here) before falling back.
  auto timed = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    std::string got = hub_->ICE();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
    return got;
  };
  EXPECT_EQ(timed(), fallback);  // offline: the request is lost
  EXPECT_TRUE(conn_->texts().empty());
  online();
  EXPECT_EQ(timed(), fallback);
  EXPECT_EQ(timed(), fallback);
  EXPECT_EQ(iceRequests(), 2u);  // every call asks again
}

TEST_F(IceTest, OneAnswerServesEveryWaiter) {
  online();
  auto a = ask(0);
  auto b = ask(1);
  hub_->handle(R"({"t":"ice","servers":)" + list + "}");
  EXPECT_EQ(a.get(), list);
  EXPECT_EQ(b.get(), list);
}

TEST_F(IceTest, AnswerWithoutServersIsEmptyAndNotCached) {
  online();
  auto f = ask(0);
  hub_->handle(R"({"t":"ice"})");
  EXPECT_EQ(f.get(), "");
  auto g = ask(1);
  hub_->handle(R"({"t":"ice","servers":null})");
  EXPECT_EQ(g.get(), "null");  // passed on like any other value
  EXPECT_EQ(iceRequests(), 2u);
}

TEST_F(IceTest, UnsolicitedOrLateAnswerChangesNothing) {
  online();
  hub_->handle(R"({"t":"ice","servers":)" + list + "}");
  // Not cached: the next call still asks, and falls back when unanswered.
  EXPECT_EQ(hub_->ICE(), fallback);
  EXPECT_EQ(iceRequests(), 1u);
  // The answer to that abandoned request arrives late: nobody waits, nothing is cached.
  hub_->handle(R"({"t":"ice","servers":)" + list + "}");
  auto f = ask(1);
  hub_->handle(R"({"t":"ice","servers":[{"urls":["stun:b:3478"]}]})");
  EXPECT_EQ(f.get(), R"([{"urls":["stun:b:3478"]}])");
}

TEST_F(IceTest, ServersKeepTheirMemberOrder) {
  online();
  auto f = ask(0);
  hub_->handle(R"({"servers":[{"urls":["stun:z:1"],"credential":"c","username":"u"}],"t":"ice"})");
  EXPECT_EQ(f.get(), R"([{"urls":["stun:z:1"],"credential":"c","username":"u"}])");
}

// ---------------------------------------------------------------------------------------
// Addresses

TEST_F(HubTest, HubAddressPrecedenceAndTrailingSlashes) {
  struct Case {
    std::string configured, builtIn, want;
  };
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:9000///", "wss://built.example", "ws://127.0.0.1:9000"},
      {"wss://h.example/base/", "", "wss://h.example/base"},
      {"", "wss://built.example/", "wss://built.example"},
      {"", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.configured + " | " + tc.builtIn);
    cfg_->locked([&](Config& c) { return c.Hub = tc.configured; });
    HubOptions o;
    o.defaultHub = tc.builtIn;
    Hub h(*cfg_, o, clock_);
    EXPECT_EQ(h.hubURL(), tc.want);
  }
}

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

// A self-signed root in DER, as the Windows certificate store hands them over.
std::string selfSignedRootDer() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test Root"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return der;
}

bool trusted(SSL_CTX* ctx, const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  X509_STORE_CTX* vc = X509_STORE_CTX_new();
  X509_STORE_CTX_init(vc, SSL_CTX_get_cert_store(ctx), cert, nullptr);
  const bool ok = X509_verify_cert(vc) == 1;
  X509_STORE_CTX_free(vc);
  X509_free(cert);
  return ok;
}

TEST(RootCertificates, TheStoresRootsAreTrustedAndJunkIsSkipped) {
  const std::string root = selfSignedRootDer();
  ASSERT_FALSE(root.empty());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(trusted(ctx, root));
  const std::string cut = root.substr(0, root.size() / 2);
  EXPECT_EQ(addRootCertificates(ctx, {"", "not a certificate", cut, root, root}), 2u);
  EXPECT_TRUE(trusted(ctx, root));
  EXPECT_EQ(addRootCertificates(ctx, {}), 0u);
  SSL_CTX_free(ctx);
}

}  // namespace
