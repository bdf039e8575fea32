// The hub link over an attached in-memory connection, for the tests of the link and of the
// parts it holds: a connection that records what is written, a session side that records
// what it is handed, and a Hub on a fake clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "config.h"
#include "fake_clock.h"
#include "hub.h"
#include "keys.h"
#include "log.h"
#include "pairing.h"

namespace tovi_test {

using namespace tovi;
using namespace std::chrono_literals;
using json = nlohmann::json;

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

}  // namespace tovi_test
