// Several hub instances sharing state through a real redis-server (started by the test on a
// unix socket of its own): the Redis link, the shared registry, directory, limits and the
// routing between cores on different instances, and what happens while Redis is away.
// clang-format off
#include <utility>  // first: the Asio coroutine headers use std::exchange
// clang-format on
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "hub_fixture.h"
#include "redis.h"
#include "redis_state.h"

namespace hub_test {
namespace {

namespace fs = std::filesystem;

// redis-server on a unix socket in a fresh folder, with a password; no TCP port, nothing saved.
const char* kRedisPassword = "p4ss word";
class RedisServer {
 public:
  RedisServer() {
    char tmpl[] = "/tmp/tovi-redis-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sock_ = dir_ + "/redis.sock";
  }
  ~RedisServer() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void start() {
    pid_ = fork();
    if (pid_ == 0) {
      // Not through stdio: what the test printed must not be flushed a second time here.
      const int null = open("/dev/null", O_WRONLY);
      if (null < 0 || dup2(null, 1) < 0) _exit(127);
      execlp("redis-server", "redis-server", "--port", "0", "--unixsocket", sock_.c_str(), "--save",
             "", "--appendonly", "no", "--dir", dir_.c_str(), "--requirepass", kRedisPassword,
             nullptr);
      _exit(127);
    }
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    std::error_code ec;
    fs::remove(sock_, ec);
  }
  std::string address() const { return "unix:" + sock_; }

 private:
  std::string dir_, sock_;
  pid_t pid_ = -1;
};

// One hub instance: its Redis link, shared state, bus and core.
struct Instance {
  Instance(boost::asio::io_context& io, FakeTime& time, const std::string& address,
           const std::string& name, const Limits& limits, std::vector<std::string>& logs,
           const std::string& password = kRedisPassword)
      : link(io, hub::realTime(), opts(address, password),
             [&logs, name](const std::string& s) { logs.push_back(name + ": " + s); }),
        dir(link, time, name),
        limiter(link, time),
        copy(hub::SqliteRegistry::open(":memory:", err)),
        registry(link, *copy),
        bus(link, name, [this](std::string_view t) {
          if (core) core->busMessage(t);
        }) {
    hub::Core::Options o;
    o.limits = limits;
    o.sidPrefix = name;
    core = std::make_unique<hub::Core>(hub::Core::Deps{time, dir, limiter, nullptr, &bus}, o);
    link.start();
  }
  static hub::RedisLink::Options opts(const std::string& address, const std::string& password) {
    hub::RedisLink::Options o;
    o.address = address;
    o.password = password;
    o.retryMin = std::chrono::milliseconds(20);
    o.retryMax = std::chrono::milliseconds(100);
    return o;
  }
  Peer agent(const std::string& pc) {
    Peer p;
    p.id = core->agentOpened(pc, p.link);
    return p;
  }
  Peer phone(const std::string& addr = "198.51.100.7") {
    Peer p;
    p.id = core->phoneOpened(*parseIp(addr), p.link);
    return p;
  }
  void says(const Peer& p, const json& m) { core->phoneText(p.id, m.dump()); }
  void agentSays(const Peer& a, const json& m) { core->agentText(a.id, m.dump()); }

  std::string err;
  hub::RedisLink link;
  hub::RedisDirectory dir;
  hub::RedisLimiter limiter;
  std::unique_ptr<hub::SqliteRegistry> copy;
  hub::RedisRegistry registry;
  hub::RedisBus bus;
  std::unique_ptr<hub::Core> core;
};

class Instances : public ::testing::Test {
 protected:
  void SetUp() override {
    redis.start();
    limits.pairPerAddr = 10;
    a = std::make_unique<Instance>(io, time, redis.address(), "a", limits, logs);
    b = std::make_unique<Instance>(io, time, redis.address(), "b", limits, logs);
    // redis-server is a dependency of the hub's tests: one that does not start fails them.
    ASSERT_TRUE(runUntil([&] { return a->link.up() && b->link.up(); }))
        << "redis-server did not start (is the redis-server package installed?)";
  }
  void TearDown() override {
    a.reset();
    b.reset();
  }

  // Runs the loop until pred holds (or 5 s pass).
  template <class P>
  bool runUntil(P pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Runs the loop until whatever is under way has settled (every reply in).
  void settle() {
    for (int i = 0; i < 10; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(5));
    }
  }
  // A phone on `on` that opened pc's agent, told "ready".
  Peer boundPhone(Instance& on, const std::string& pc) {
    Peer p = on.phone();
    on.says(p, openPc(pc));
    EXPECT_EQ(next(p), json({{"t", "ready"}}));
    return p;
  }
  // The next message a link got (waiting for it).
  json next(Peer& p) {
    EXPECT_TRUE(runUntil([&] { return !p.link->sent.empty() || p.link->closed; }));
    if (p.link->sent.empty()) return nullptr;
    json j = json::parse(p.link->sent.front());
    p.link->sent.erase(p.link->sent.begin());
    return j;
  }
  json redisGet(const std::string& key) {
    json out = "unanswered";
    a->link.command({"GET", key}, [&](const hub::RedisReply* r) {
      out = !r ? json("no reply") : r->isString() ? json(r->str) : json(nullptr);
    });
    runUntil([&] { return out != "unanswered"; });
    return out;
  }
  static json err(const char* why) { return {{"t", "err"}, {"why", why}}; }
  static json openPc(const std::string& pc) { return {{"t", "open"}, {"pc", pc}}; }
  static json openPair(const std::string& code) {
    return {{"t", "open"}, {"pair", codeHash(code)}};
  }
  static json to(const json& m) { return {{"t", "to"}, {"m", m}}; }
  Auth auth(Instance& i, const std::string& pc, const std::string& key,
            Policy policy = Policy::open) {
    Auth got = Auth::error;
    bool done = false;
    i.registry.authenticate(pc, hub::sha256Raw(key), policy, 1735689600, [&](Auth x) {
      got = x;
      done = true;
    });
    EXPECT_TRUE(runUntil([&] { return done; }));
    return got;
  }

  RedisServer redis;
  boost::asio::io_context io;
  FakeTime time;
  Limits limits;
  std::vector<std::string> logs;
  std::unique_ptr<Instance> a, b;
};

TEST_F(Instances, AgentOnOneInstanceAndPhoneOnAnotherExchangeMessagesBothWays) {
  Peer ag = a->agent(pcId(1));
  settle();
  EXPECT_EQ(redisGet("online:" + pcId(1)), "a");
  Peer ph = boundPhone(*b, pcId(1));
  const std::string sid = b->core->sidOf(ph.id);
  ASSERT_EQ(sid.rfind("b", 0), 0u);  // the sid names the phone's instance
  b->says(ph, to({{"t", "hello"}, {"keyId", "K"}}));
  EXPECT_EQ(next(ag), json({{"t", "from"}, {"sid", sid}, {"m", {{"t", "hello"}, {"keyId", "K"}}}}));
  const json offer = {{"t", "offer"}, {"sdp", "v=0"}};
  a->agentSays(ag, {{"t", "to"}, {"sid", sid}, {"m", offer}});
  EXPECT_EQ(next(ph), json({{"t", "from"}, {"m", offer}}));
  // The phone leaves: the agent on the other instance hears "bye".
  b->core->phoneClosed(ph.id);
  EXPECT_EQ(next(ag), json({{"t", "bye"}, {"sid", sid}}));
  // An agent cannot reach a phone on another instance that never spoke to it.
  Peer other = b->phone();
  settle();
  a->agentSays(ag, {{"t", "to"}, {"sid", b->core->sidOf(other.id)}, {"m", offer}});
  settle();
  EXPECT_TRUE(other.link->sent.empty());
}

TEST_F(Instances, PairingAcrossInstancesUsesUpTheCodeEverywhere) {
  Peer ag = a->agent(pcId(1));
  a->agentSays(ag, {{"t", "code"}, {"hash", codeHash("K7Q2M9")}});
  settle();
  Peer ph = b->phone();
  b->says(ph, openPair("K7Q2M9"));
  EXPECT_EQ(next(ph), json({{"t", "ready"}}));
  ag.link->sent.clear();
  b->says(ph, to({{"t", "pair"}, {"code", "K7Q2M9"}, {"name", "P"}}));
  const json from = next(ag);
  ASSERT_EQ(from["m"]["t"], "pair");
  // The rest of the exchange crosses the instances too; only "paired" uses the code up.
  const json wait = {{"t", "pairwait"}, {"agentPub", "A"}, {"nonce", "N"}};
  a->agentSays(ag, {{"t", "to"}, {"sid", from["sid"]}, {"m", wait}});
  EXPECT_EQ(next(ph), json({{"t", "from"}, {"m", wait}}));
  const json nonce = {{"t", "pairnonce"}, {"nonce", "N"}};
  b->says(ph, to(nonce));
  EXPECT_EQ(next(ag), json({{"t", "from"}, {"sid", from["sid"]}, {"m", nonce}}));
  Peer meanwhile = a->phone("203.0.113.8");
  a->says(meanwhile, openPair("K7Q2M9"));
  EXPECT_EQ(next(meanwhile), json({{"t", "ready"}}));
  a->agentSays(ag, {{"t", "to"}, {"sid", from["sid"]}, {"m", {{"t", "paired"}, {"pc", pcId(1)}}}});
  EXPECT_EQ(next(ph)["m"]["t"], "paired");
  settle();
  for (Instance* i : {a.get(), b.get()}) {
    Peer again = i->phone("203.0.113.9");
    i->says(again, openPair("K7Q2M9"));
    EXPECT_EQ(next(again), err("nocode"));
  }
}

TEST_F(Instances, CodeHashClaimedByTwoAgentsOnDifferentInstancesIsAConflictOnBoth) {
  Peer x = a->agent(pcId(1));
  Peer y = b->agent(pcId(2));
  a->agentSays(x, {{"t", "code"}, {"hash", codeHash("SAME42")}});
  settle();
  b->agentSays(y, {{"t", "code"}, {"hash", codeHash("SAME42")}});
  settle();
  for (Instance* i : {a.get(), b.get()}) {
    Peer ph = i->phone();
    i->says(ph, openPair("SAME42"));
    EXPECT_EQ(next(ph), err("conflict"));
    EXPECT_EQ(ph.link->code, hub::closeConflict);
  }
}

TEST_F(Instances, PairingLookUpsFromOneAddressAreCountedOverAllInstances) {
  // Ten look-ups spread over both instances are allowed (and find nothing); the 11th is
  // refused on either.
  for (int n = 0; n < 10; ++n) {
    Instance& i = n % 2 ? *b : *a;
    Peer ph = i.phone("198.51.100.20");
    i.says(ph, openPair("NOPE" + std::to_string(n)));
    EXPECT_EQ(next(ph), err("nocode")) << n;
  }
  for (Instance* i : {a.get(), b.get()}) {
    Peer ph = i->phone("198.51.100.20");
    i->says(ph, openPair("NOPE99"));
    EXPECT_EQ(next(ph), err("rate"));
  }
  // Another address is not affected.
  Peer ph = b->phone("198.51.100.21");
  b->says(ph, openPair("NOPE99"));
  EXPECT_EQ(next(ph), err("nocode"));
}

TEST_F(Instances, AgentConnectingToAnotherInstanceReplacesItsOldConnectionThere) {
  Peer old = a->agent(pcId(1));
  settle();
  Peer now = b->agent(pcId(1));
  ASSERT_TRUE(runUntil([&] { return old.link->closed; }));
  EXPECT_EQ(old.link->code, hub::closeReplaced);
  settle();
  EXPECT_EQ(redisGet("online:" + pcId(1)), "b");  // the old instance did not take it away
  // A phone on the old instance now reaches the new connection.
  Peer ph = boundPhone(*a, pcId(1));
  now.link->sent.clear();
  a->says(ph, to({{"t", "hello"}}));
  EXPECT_EQ(next(now)["m"], json({{"t", "hello"}}));
}

TEST_F(Instances, PhonesOfAnAgentThatLeavesAreToldGoneAndFollowItWhenItMoves) {
  // The agent leaves its instance: its phone on the other instance hears "gone".
  Peer ag = a->agent(pcId(1));
  settle();
  Peer ph = boundPhone(*b, pcId(1));
  settle();
  a->core->agentClosed(ag.id);
  EXPECT_EQ(next(ph), err("gone"));
  EXPECT_EQ(ph.link->code, hub::closeGone);

  // Instance a dies without a word; the agent comes back on b. The phone bound through a
  // follows it within seconds: what it says reaches the agent, now beside it.
  Peer ag2 = a->agent(pcId(2));
  settle();
  Peer ph2 = boundPhone(*b, pcId(2));
  settle();
  a->link.stop();
  a->core.reset();
  Peer back = b->agent(pcId(2));
  settle();
  ph2.link->sent.clear();
  back.link->sent.clear();
  time.advance(std::chrono::seconds(6));
  b->core->tick();
  settle();
  EXPECT_FALSE(ph2.link->closed);
  b->says(ph2, to({{"t", "hello"}, {"keyId", "K"}}));
  const json got = next(back);
  EXPECT_EQ(got["t"], "from");
  EXPECT_EQ(got["m"]["t"], "hello");
  // And the agent hears when it goes.
  b->core->phoneClosed(ph2.id);
  EXPECT_EQ(next(back)["t"], "bye");
}

TEST_F(Instances, PhonesBesideAnAgentFollowItToAnotherInstance) {
  Peer ag = a->agent(pcId(1));
  settle();
  Peer ph = boundPhone(*a, pcId(1));
  a->says(ph, to({{"t", "hello"}, {"keyId", "K"}}));
  EXPECT_EQ(next(ag)["t"], "from");
  const std::string sid = a->core->sidOf(ph.id);
  // The agent's link drops and it dials again, landing on b: its old connection on a goes,
  // the phone on a stays bound and now speaks to it on b.
  Peer moved = b->agent(pcId(1));
  settle();
  EXPECT_TRUE(ag.link->closed);
  EXPECT_FALSE(ph.link->closed);
  EXPECT_TRUE(ph.link->sent.empty());
  time.advance(std::chrono::seconds(3));
  a->says(ph, to({{"t", "hello"}, {"keyId", "K"}}));
  json got = next(moved);
  EXPECT_EQ(got, json({{"t", "from"}, {"sid", sid}, {"m", {{"t", "hello"}, {"keyId", "K"}}}}));
  // The agent's answer reaches the phone on a.
  b->agentSays(moved, {{"t", "to"}, {"sid", sid}, {"m", {{"t", "offer"}, {"sdp", "x"}}}});
  EXPECT_EQ(next(ph), json({{"t", "from"}, {"m", {{"t", "offer"}, {"sdp", "x"}}}}));
  // Later checks leave it there.
  time.advance(std::chrono::seconds(6));
  a->core->tick();
  settle();
  EXPECT_FALSE(ph.link->closed);
}

TEST_F(Instances, PhoneOfAnAgentFoundNowhereIsToldGoneOnlyAtTheSecondCheck) {
  Peer ag = a->agent(pcId(1));
  settle();
  Peer ph = boundPhone(*b, pcId(1));
  b->says(ph, {{"t", "to"}, {"m", {{"t", "hello"}, {"keyId", "K"}}}});
  settle();
  // The agent's entry is gone from Redis (an empty Redis that came back, or an expired entry):
  // one check that finds it nowhere is not enough, the second is.
  bool deleted = false;
  a->link.command({"DEL", "online:" + pcId(1)}, [&](const hub::RedisReply*) { deleted = true; });
  ASSERT_TRUE(runUntil([&] { return deleted; }));
  time.advance(std::chrono::seconds(6));
  b->core->tick();
  settle();
  EXPECT_TRUE(ph.link->sent.empty());
  EXPECT_FALSE(ph.link->closed);
  time.advance(std::chrono::seconds(6));
  b->core->tick();
  EXPECT_EQ(next(ph), err("gone"));
}

TEST_F(Instances, AWrongOrMissingPasswordNeverComesUpAndSaysWhy) {
  for (const char* pw : {"wrong", ""}) {
    logs.clear();
    Instance c(io, time, redis.address(), "c", limits, logs, pw);
    runUntil([&] { return c.link.up(); }, std::chrono::milliseconds(500));
    EXPECT_FALSE(c.link.up()) << pw;
    bool said = false;
    for (const auto& l : logs) said = said || l.find("unreachable") != std::string::npos;
    EXPECT_TRUE(said) << pw;
    // Its commands get no answer from Redis; the others are not disturbed.
    EXPECT_EQ(auth(c, pcId(7), "k"), Auth::error);
  }
  EXPECT_TRUE(a->link.up() && b->link.up());
}

TEST_F(Instances, RegistryIsSharedAndKnownAgentsStillConnectWhileRedisIsAway) {
  auto ttl = [&](const std::string& pc) {
    long long t = -99;
    bool got = false;
    a->link.command({"TTL", "pc:" + pc}, [&](const hub::RedisReply* r) {
      if (r && r->type == hub::RedisReply::integer) t = r->num;
      got = true;
    });
    EXPECT_TRUE(runUntil([&] { return got; }));
    return t;
  };
  EXPECT_EQ(auth(*a, pcId(1), "key-one"), Auth::added);
  // A pc registered by its first connection expires unless it comes back; once back, it stays.
  EXPECT_GT(ttl(pcId(1)), hub::kForgetUnreturnedSeconds - 60);
  EXPECT_EQ(auth(*b, pcId(1), "key-one"), Auth::ok);
  EXPECT_TRUE(runUntil([&] { return ttl(pcId(1)) == -1; }));
  // Past a network's registrations for the day, only known pcs connect.
  EXPECT_EQ(auth(*a, pcId(3), "key-3", Policy::known), Auth::notAllowed);
  EXPECT_EQ(auth(*a, pcId(1), "key-one", Policy::known), Auth::ok);
  EXPECT_EQ(auth(*b, pcId(1), "key-two"), Auth::wrongKey);
  EXPECT_EQ(auth(*a, pcId(2), "key-x"), Auth::added);
  redis.stop();
  ASSERT_TRUE(runUntil([&] { return !a->link.up() && !b->link.up(); }));
  // b has seen pc 1, not pc 2: pc 2 is told to come back later, not refused.
  EXPECT_EQ(auth(*b, pcId(1), "key-one"), Auth::ok);
  EXPECT_EQ(auth(*b, pcId(1), "key-two"), Auth::wrongKey);
  EXPECT_EQ(auth(*b, pcId(2), "key-x"), Auth::error);
}

TEST_F(Instances, AdministrationActsOnTheSharedRegistry) {
  std::string e;
  EXPECT_FALSE(hub::RedisAdmin::connect(redis.address(), "wrong", e));
  EXPECT_NE(e.find("AUTH"), std::string::npos) << e;
  auto admin = hub::RedisAdmin::connect(redis.address(), kRedisPassword, e);
  ASSERT_TRUE(admin) << e;
  const int64_t now = 1735689600;
  // Closed registration: only pcs allowed by the administrator, or during an enrolment window.
  EXPECT_EQ(auth(*a, pcId(1), "k1", Policy::closed), Auth::notAllowed);
  EXPECT_EQ(admin->allow(pcId(1), now), "");
  EXPECT_EQ(auth(*b, pcId(1), "k1", Policy::closed), Auth::added);
  EXPECT_EQ(auth(*a, pcId(1), "k2", Policy::closed), Auth::wrongKey);
  EXPECT_EQ(admin->allow(pcId(1), now), "");  // does not reset the stored key
  EXPECT_EQ(auth(*a, pcId(1), "k2", Policy::closed), Auth::wrongKey);
  EXPECT_EQ(admin->setEnrolUntil(now + 60), "");
  EXPECT_EQ(auth(*a, pcId(2), "k3", Policy::closed), Auth::added);
  EXPECT_EQ(admin->allow(pcId(3), now), "");
  const auto rows = admin->list();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].pc, pcId(1));
  EXPECT_TRUE(rows[0].hasKey);
  EXPECT_FALSE(rows[2].hasKey);
  EXPECT_EQ(rows[0].firstSeen, now);
  EXPECT_EQ(admin->remove(pcId(1)), "");
  EXPECT_EQ(admin->remove(pcId(1)), "no such pc");
  EXPECT_EQ(admin->allow("short", now), "not a pc id (22 URL-safe characters)");
  EXPECT_EQ(admin->setEnrolUntil(0), "");
  EXPECT_EQ(auth(*a, pcId(1), "k2", Policy::closed), Auth::notAllowed);
}

TEST_F(Instances, WhileRedisIsAwayEachInstanceServesItsOwnAndAfterwardsAllWorksAgain) {
  Peer ag = a->agent(pcId(1));
  settle();
  logs.clear();
  redis.stop();
  ASSERT_TRUE(runUntil([&] { return !a->link.up(); }));
  // Pairing with agent and phone on the same instance still works.
  a->agentSays(ag, {{"t", "code"}, {"hash", codeHash("LOCAL1")}});
  Peer ph = a->phone();
  a->says(ph, openPair("LOCAL1"));
  EXPECT_EQ(next(ph), json({{"t", "ready"}}));
  a->says(ph, to({{"t", "pair"}, {"code", "LOCAL1"}}));
  ag.link->sent.clear();
  settle();
  // A phone on the other instance cannot reach it now.
  Peer far = b->phone();
  b->says(far, openPc(pcId(1)));
  EXPECT_EQ(next(far), err("offline"));
  // The outage is logged once, not once per failed attempt.
  size_t said = 0;
  for (const auto& l : logs)
    said += l.rfind("a: redis", 0) == 0 && l.find("unreachable") != std::string::npos;
  EXPECT_EQ(said, 1u) << ::testing::PrintToString(logs);

  // Redis comes back (empty): the instances write what they hold again, and a pairing
  // across instances works.
  redis.start();
  ASSERT_TRUE(runUntil([&] { return a->link.up() && b->link.up(); }));
  settle();
  EXPECT_EQ(redisGet("online:" + pcId(1)), "a");
  a->agentSays(ag, {{"t", "code"}, {"hash", codeHash("AFTER1")}});
  settle();
  Peer ph2 = b->phone("203.0.113.5");
  b->says(ph2, openPair("AFTER1"));
  EXPECT_EQ(next(ph2), json({{"t", "ready"}}));
  b->says(ph2, to({{"t", "pair"}, {"code", "AFTER1"}}));
  EXPECT_EQ(next(ag)["m"]["t"], "pair");
}

}  // namespace
}  // namespace hub_test
