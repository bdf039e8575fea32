// Test doubles for the hub's core: a clock that stands still until advanced, links that
// record what was sent, and a core wired with the in-memory state.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core.h"
#include "proto.h"
#include "state.h"

namespace hub_test {

using namespace hub;
using nlohmann::json;

class FakeTime : public hub::Time {
 public:
  hub::TimePoint now() const override { return t; }
  int64_t unixSeconds() const override {
    return unix0 + std::chrono::duration_cast<std::chrono::seconds>(t - hub::TimePoint{}).count();
  }
  void advance(hub::Duration d) { t += d; }
  hub::TimePoint t{std::chrono::hours(1000)};
  int64_t unix0 = 1735689600 - 3600 * 1000;
};

class FakeLink : public hub::Link {
 public:
  void send(std::string text) override {
    if (!closed) sent.push_back(std::move(text));
  }
  void close(uint16_t c) override {
    if (!closed) {
      closed = true;
      code = c;
    }
  }
  // Every sent message parsed, then forgotten.
  std::vector<json> take() {
    std::vector<json> out;
    for (const auto& s : sent) out.push_back(json::parse(s));
    sent.clear();
    return out;
  }
  std::vector<std::string> sent;
  bool closed = false;
  uint16_t code = 0;
};

inline std::string pcId(int n) {
  std::string s = "pc" + std::to_string(n);
  s.resize(22, 'A');
  return s;
}

inline std::string codeHash(const std::string& code) {
  return hub::sha256Hex(code);
}

struct Peer {
  hub::Core::Id id = 0;
  std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
};

class HubFixture : public ::testing::Test {
 protected:
  HubFixture() { rebuild(); }

  void rebuild() {
    core.reset();
    hub::Core::Options o;
    o.limits = limits;
    o.ice = ice;
    o.appURL = appURL;
    o.sidPrefix = "";
    core = std::make_unique<hub::Core>(hub::Core::Deps{time, dir, limiter, nullptr}, o);
  }

  Peer agent(const std::string& pc) {
    Peer p;
    p.id = core->agentOpened(pc, p.link);
    p.link->take();  // the "hub" greeting
    return p;
  }
  Peer phone(const std::string& addr = "198.51.100.7") {
    Peer p;
    p.id = core->phoneOpened(*parseIp(addr), p.link);
    return p;
  }
  void agentSays(const Peer& a, const json& m) { core->agentText(a.id, m.dump()); }
  void phoneSays(const Peer& p, const json& m) { core->phoneText(p.id, m.dump()); }
  // A phone opened by pc; expects "ready".
  Peer boundPhone(const std::string& pc, const std::string& addr = "198.51.100.7") {
    Peer p = phone(addr);
    phoneSays(p, {{"t", "open"}, {"pc", pc}});
    auto got = p.link->take();
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_EQ(got[0], json({{"t", "ready"}}));
    }
    return p;
  }
  // A phone opened by pc that has said "hello" (as every phone does at once; one that does
  // not is closed after limits.helloWait); the agent's copy of the hello is dropped.
  Peer talkingPhone(const Peer& agent, const std::string& pc,
                    const std::string& addr = "198.51.100.7") {
    Peer p = boundPhone(pc, addr);
    phoneSays(p, {{"t", "to"}, {"m", {{"t", "hello"}, {"keyId", "K"}}}});
    agent.link->sent.clear();
    return p;
  }
  // The sid the agent sees for a phone: from the phone's first relayed message.
  std::string sidOf(const Peer& p) { return core->sidOf(p.id); }
  static json err(const char* why) { return {{"t", "err"}, {"why", why}}; }

  FakeTime time;
  hub::Limits limits;
  hub::IceSettings ice;
  std::string appURL = "https://hub.example/remote/app";
  hub::MemoryDirectory dir{time};
  hub::MemoryLimiter limiter{time};
  std::unique_ptr<hub::Core> core;
};

}  // namespace hub_test
