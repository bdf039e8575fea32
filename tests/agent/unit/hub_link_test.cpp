// The hub link's message logic over an attached in-memory connection: the code registered
// on every connection, sending, dispatch of received messages, the hub's app address, the
// hub address and the lock rules.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "hub_fixture.h"
#include "json_depth.h"

using namespace tovi_test;

namespace {
// ---------------------------------------------------------------------------------------
// The connection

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

}  // namespace
