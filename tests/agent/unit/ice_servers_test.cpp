// The ICE server list, asked for over the hub link and answered by the hub's "ice".
#include <gtest/gtest.h>

#include <future>

#include "hub_fixture.h"

using namespace tovi_test;

namespace {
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

}  // namespace
