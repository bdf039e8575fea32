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
  size_t phones() {
    return cfg_->locked([](Config& c) { return c.Phones ? c.Phones->size() : size_t{0}; });
  }
  // Sends a "pair" through handle and returns the "m" of the reply envelope.
  json pairWith(const std::string& code, const std::string& pub, const std::string& name = "Pixel",
                const std::string& sid = "s1") {
    conn_->clear();
    hub_->handle(json{{"t", "from"},
                      {"sid", sid},
                      {"m", {{"t", "pair"}, {"code", code}, {"pub", pub}, {"name", name}}}}
                     .dump());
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
  conn_->clear();
  hub_->handle(json{{"t", "from"},
                    {"sid", "sid-7"},
                    {"m", {{"t", "pair"}, {"code", code}, {"pub", phonePub()}, {"name", "Ana"}}}}
                   .dump());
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
  EXPECT_EQ(calls, 2);  // clearCode after the pairing
  hub_->detach();
  EXPECT_EQ(calls, 3);
}

TEST_F(HubTest, HubToldAppAddressIsKeptAndAnnounced) {
  online();
  std::atomic<int> calls{0};
  hub_->setOnChange([&] {
    hub_->AppURL();  // takes mu: must be called without it held
    ++calls;
  });
  EXPECT_EQ(hub_->AppURL(), "");
  hub_->handle(R"({"t":"hub","app":"https://192.168.1.5:8443/remote/app"})");
  EXPECT_EQ(hub_->AppURL(), "https://192.168.1.5:8443/remote/app");
  EXPECT_EQ(calls, 1);
  hub_->handle(R"({"t":"hub","app":"https://192.168.1.5:8443/remote/app"})");
  EXPECT_EQ(calls, 1);  // unchanged: no notification
  // Addresses a page must not show are ignored.
  for (const char* bad :
       {R"({"t":"hub","app":"http://x/remote/app"})", R"({"t":"hub","app":"https://x/<script>"})",
        R"({"t":"hub","app":"https://x/a b"})", R"({"t":"hub","app":"https://"})",
        R"({"t":"hub","app":7})", R"({"t":"hub"})"}) {
    hub_->handle(bad);
    EXPECT_EQ(hub_->AppURL(), "https://192.168.1.5:8443/remote/app") << bad;
  }
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(conn_->texts().empty());  // nothing is answered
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
