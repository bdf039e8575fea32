// The agent's upgrade checks: trust on first use, registration policies, the upgrade
// allowance and the ban after failed authentications. The registry is SQLite in memory.
#include "gate.h"

#include <sqlite3.h>
#include <unistd.h>

#include <memory>

#include "hub_fixture.h"

namespace hub_test {
namespace {

std::string key(char c) {
  return std::string(43, c);
}

class Gate : public ::testing::Test {
 protected:
  Gate() {
    std::string err;
    registry = SqliteRegistry::open(":memory:", err);
    EXPECT_TRUE(registry) << err;
    rebuild();
  }
  void rebuild() {
    gate = std::make_unique<AgentGate>(time, *registry, limiter, limits, policy, nullptr);
  }
  GateAnswer dial(const std::string& pc, const std::string& k,
                  const std::string& from = "198.51.100.1", bool origin = false) {
    auto t = parseTarget("/ws/agent?key=" + k + "&pc=" + pc);
    EXPECT_TRUE(t);
    GateAnswer out{-1, {}, Auth::error};
    gate->check(*parseIp(from), origin, *t, [&](GateAnswer a) { out = a; });
    return out;
  }

  FakeTime time;
  Limits limits;
  Policy policy = Policy::open;
  MemoryLimiter limiter{time};
  std::unique_ptr<SqliteRegistry> registry;
  std::unique_ptr<AgentGate> gate;
};

TEST_F(Gate, FirstConnectionStoresTheKeyAndLaterOnesMustMatchIt) {
  EXPECT_EQ(dial(pcId(1), key('a')).auth, Auth::added);
  const GateAnswer again = dial(pcId(1), key('a'));
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.pc, pcId(1));
  EXPECT_EQ(again.auth, Auth::ok);
  const GateAnswer other = dial(pcId(1), key('b'), "198.51.100.2");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.auth, Auth::wrongKey);
  // Another pc with that key is a pc of its own.
  EXPECT_EQ(dial(pcId(2), key('b')).auth, Auth::added);
}

TEST_F(Gate, MalformedCredentialsAreRefused) {
  const struct {
    const char* name;
    std::string target;
  } cases[] = {
      {"no key", "/ws/agent?pc=" + pcId(1)},
      {"short key", "/ws/agent?key=" + std::string(42, 'a') + "&pc=" + pcId(1)},
      {"short pc", "/ws/agent?key=" + key('a') + "&pc=abc"},
      {"key twice", "/ws/agent?key=" + key('a') + "&key=" + key('a') + "&pc=" + pcId(1)},
      {"not URL-safe", "/ws/agent?key=" + std::string(42, 'a') + "%2B&pc=" + pcId(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = parseTarget(c.target);
    ASSERT_TRUE(t);
    GateAnswer out;
    gate->check(*parseIp("198.51.100.1"), false, *t, [&](GateAnswer a) { out = a; });
    EXPECT_EQ(out.status, 403);
  }
  EXPECT_TRUE(registry->list().empty());
}

TEST_F(Gate, RequestsWithAnOriginAreBrowsersAndRefused) {
  EXPECT_EQ(dial(pcId(1), key('a'), "198.51.100.1", true).status, 403);
  EXPECT_TRUE(registry->list().empty());
}

TEST_F(Gate, ClosedPolicyTakesOnlyPcsAnAdministratorAdded) {
  policy = Policy::closed;
  rebuild();
  EXPECT_EQ(dial(pcId(1), key('a')).auth, Auth::notAllowed);
  EXPECT_EQ(registry->allow(pcId(1), time.unixSeconds()), "");
  // The first connection of an added pc sets its key, which then holds.
  EXPECT_EQ(dial(pcId(1), key('a')).auth, Auth::added);
  EXPECT_EQ(dial(pcId(1), key('a')).auth, Auth::ok);
  EXPECT_EQ(dial(pcId(1), key('b'), "198.51.100.2").auth, Auth::wrongKey);
  EXPECT_EQ(dial(pcId(2), key('a')).status, 403);
}

TEST_F(Gate, EnrolmentWindowLetsNewPcsRegisterUntilItCloses) {
  policy = Policy::closed;
  rebuild();
  EXPECT_EQ(registry->setEnrolUntil(time.unixSeconds() + 600), "");
  time.advance(seconds(599));
  EXPECT_EQ(dial(pcId(1), key('a')).auth, Auth::added);
  time.advance(seconds(1));
  EXPECT_EQ(dial(pcId(2), key('a')).auth, Auth::notAllowed);
  // Registered during the window, it stays registered.
  EXPECT_EQ(dial(pcId(1), key('a')).auth, Auth::ok);
}

TEST_F(Gate, ThirtyUpgradesPerMinutePerAddress) {
  for (int i = 0; i < 30; ++i) EXPECT_EQ(dial(pcId(1), key('a')).status, 0) << i;
  EXPECT_EQ(dial(pcId(1), key('a')).status, 429);
  EXPECT_EQ(dial(pcId(1), key('a'), "198.51.100.2").status, 0);
  time.advance(minutes(1));
  EXPECT_EQ(dial(pcId(1), key('a')).status, 0);
}

TEST_F(Gate, TenFailedAuthenticationsBanTheAddressForTenMinutes) {
  dial(pcId(1), key('a'), "203.0.113.1");
  for (int i = 0; i < 9; ++i) {
    time.advance(seconds(30));
    EXPECT_EQ(dial(pcId(1), key('b')).status, 403);
  }
  // Still able to authenticate after nine failures.
  EXPECT_EQ(dial(pcId(1), key('a')).status, 0);
  EXPECT_EQ(dial(pcId(1), key('b')).status, 403);  // the tenth
  // Banned: even the right key is refused, while another address is not.
  EXPECT_EQ(dial(pcId(1), key('a')).status, 429);
  EXPECT_EQ(dial(pcId(1), key('a'), "203.0.113.1").status, 0);
  time.advance(minutes(10) - seconds(1));
  EXPECT_EQ(dial(pcId(1), key('a')).status, 429);
  time.advance(seconds(1));
  EXPECT_EQ(dial(pcId(1), key('a')).status, 0);
}

TEST_F(Gate, FailuresSpreadOverAnIpv6SiteBanTheSite) {
  dial(pcId(1), key('a'), "2001:db8:5:100::1");
  // Nine failures from each of four /64s of one /56 (36), then four more from a fifth: the
  // /56 reached its forty; no /64 reached its ten.
  int n = 0;
  for (const char* net :
       {"2001:db8:5:101::", "2001:db8:5:102::", "2001:db8:5:103::", "2001:db8:5:104::"}) {
    for (int i = 1; i <= 9; ++i) {
      time.advance(seconds(1));
      ++n;
      EXPECT_EQ(dial(pcId(1), key('b'), net + std::to_string(i)).status, 403) << n;
    }
  }
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(dial(pcId(1), key('b'), "2001:db8:5:105::" + std::to_string(i)).status, 403);
  }
  // The whole /56 is banned, a fresh /64 in it too; its neighbour /56 is not.
  EXPECT_EQ(dial(pcId(1), key('a'), "2001:db8:5:1aa::1").status, 429);
  EXPECT_EQ(dial(pcId(1), key('a'), "2001:db8:5:200::1").status, 0);
}

TEST_F(Gate, NewPcsPerNetworkAndDayAreBounded) {
  limits.newPcsPerNetwork = 5;
  rebuild();
  const struct {
    const char* from;
    int pc;
    int status;
  } steps[] = {
      {"198.51.100.1", 1, 0},
      {"198.51.100.2", 2, 0},
      {"198.51.100.3", 3, 0},
      {"198.51.100.4", 4, 0},
      {"198.51.100.5", 5, 0},    // the /24's five for the day
      {"198.51.100.6", 6, 429},  // a sixth new pc: later
      {"198.51.100.6", 1, 0},    // a known one still connects
      {"198.51.101.1", 7, 0},    // another /24 registers
      {"2001:db8:1:1::1", 10, 0},
      {"2001:db8:1:2::1", 11, 0},
      {"2001:db8:1:300::1", 12, 0},
      {"2001:db8:1:400::1", 13, 0},
      {"2001:db8:1:500::1", 14, 0},
      {"2001:db8:1:600::1", 15, 429},  // the /48's five, over /64s and /56s
      {"2001:db8:2::1", 16, 0},
  };
  for (const auto& st : steps) {
    EXPECT_EQ(dial(pcId(st.pc), key('a'), st.from).status, st.status) << st.from << " " << st.pc;
  }
  // Refusals for the day's count are not failed authentications: no ban follows.
  for (int i = 0; i < 20; ++i) dial(pcId(20 + i), key('a'), "198.51.100.9");
  EXPECT_EQ(dial(pcId(1), key('a'), "198.51.100.9").status, 0);
  // A day later the network registers again.
  time.advance(hours(24));
  EXPECT_EQ(dial(pcId(6), key('a'), "198.51.100.6").auth, Auth::added);
}

TEST(SqliteRegistry, PcsThatNeverCameBackAreForgottenAfterThirtyDays) {
  std::string err;
  auto r = SqliteRegistry::open(":memory:", err);
  ASSERT_TRUE(r) << err;
  const int64_t day = 86400, t0 = 1735689600;
  EXPECT_EQ(r->authenticateNow(pcId(1), sha256Raw(key('a')), Policy::open, t0), Auth::added);
  EXPECT_EQ(r->authenticateNow(pcId(2), sha256Raw(key('b')), Policy::open, t0), Auth::added);
  EXPECT_EQ(r->authenticateNow(pcId(2), sha256Raw(key('b')), Policy::open, t0), Auth::ok);
  EXPECT_EQ(r->authenticateNow(pcId(3), sha256Raw(key('c')), Policy::open, t0 + 10 * day),
            Auth::added);
  EXPECT_EQ(r->allow(pcId(4), t0), "");  // waiting for its first connection: kept
  // A wrong key is not coming back.
  EXPECT_EQ(r->authenticateNow(pcId(1), sha256Raw(key('x')), Policy::open, t0 + day),
            Auth::wrongKey);
  RegistryStats st = registryStats(r->list());
  EXPECT_EQ(st.pcs, 4u);
  EXPECT_EQ(st.returned, 1u);
  EXPECT_EQ(st.once, 2u);
  EXPECT_EQ(st.waiting, 1u);
  EXPECT_EQ(r->forgetUnreturned(t0 + 30 * day - kForgetUnreturnedSeconds), 0);
  EXPECT_EQ(r->forgetUnreturned(t0 + 30 * day + 1 - kForgetUnreturnedSeconds), 1);
  std::vector<std::string> left;
  for (const auto& row : r->list()) left.push_back(row.pc);
  EXPECT_EQ(left, (std::vector<std::string>{pcId(2), pcId(3), pcId(4)}));
  // Forgotten, its id registers afresh with any key (trust on first use).
  EXPECT_EQ(r->authenticateNow(pcId(1), sha256Raw(key('x')), Policy::open, t0 + 31 * day),
            Auth::added);
}

TEST(SqliteRegistry, LastSeenTimesAreWrittenInBatches) {
  const std::string path =
      ::testing::TempDir() + "/hub-registry-batch-" + std::to_string(::getpid()) + ".db";
  std::remove(path.c_str());
  std::string err;
  auto hub = SqliteRegistry::open(path, err);
  ASSERT_TRUE(hub) << err;
  auto admin = SqliteRegistry::open(path, err);  // another process's view of the file
  ASSERT_TRUE(admin) << err;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(hub->authenticateNow(pcId(i), sha256Raw(key('a')), Policy::open, 100), Auth::added);
  }
  // Seen again, many times: the first return is written at once (it keeps the pc), later
  // times only with the batch.
  for (int64_t t = 200; t < 260; ++t) {
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(hub->authenticateNow(pcId(i), sha256Raw(key('a')), Policy::open, t), Auth::ok);
    }
  }
  auto lastSeen = [&](SqliteRegistry& r) {
    std::vector<int64_t> out;
    for (const auto& row : r.list()) out.push_back(row.returned ? row.lastSeen : -row.lastSeen);
    return out;
  };
  EXPECT_EQ(lastSeen(*admin), (std::vector<int64_t>{200, 200, -100}));
  hub->flushSeen();
  EXPECT_EQ(lastSeen(*admin), (std::vector<int64_t>{259, 259, -100}));
  // What is pending when the registry closes is written too.
  EXPECT_EQ(hub->authenticateNow(pcId(2), sha256Raw(key('a')), Policy::open, 300), Auth::ok);
  EXPECT_EQ(hub->authenticateNow(pcId(0), sha256Raw(key('a')), Policy::open, 310), Auth::ok);
  EXPECT_EQ(lastSeen(*admin), (std::vector<int64_t>{259, 259, 300}));
  hub.reset();
  EXPECT_EQ(lastSeen(*admin), (std::vector<int64_t>{310, 259, 300}));
  std::remove(path.c_str());
}

TEST(SqliteRegistry, AFileFromBeforeKeepsEveryPc) {
  const std::string path =
      ::testing::TempDir() + "/hub-registry-old-" + std::to_string(::getpid()) + ".db";
  std::remove(path.c_str());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE agents(pc TEXT PRIMARY KEY, key_hash BLOB NOT NULL, first_seen INTEGER "
        "NOT NULL, last_seen INTEGER NOT NULL); INSERT INTO agents VALUES('" +
        pcId(1) + "', x'01', 100, 100);";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  std::string err;
  auto r = SqliteRegistry::open(path, err);
  ASSERT_TRUE(r) << err;
  EXPECT_EQ(r->forgetUnreturned(1900000000), 0);
  ASSERT_EQ(r->list().size(), 1u);
  EXPECT_TRUE(r->list()[0].returned);
  std::remove(path.c_str());
}

TEST(SqliteRegistry, KeepsRegistrationsInItsFileAcrossRestarts) {
  const std::string path =
      ::testing::TempDir() + "/hub-registry-" + std::to_string(::getpid()) + ".db";
  std::remove(path.c_str());
  std::string err;
  {
    auto r = SqliteRegistry::open(path, err);
    ASSERT_TRUE(r) << err;
    EXPECT_EQ(r->authenticateNow(pcId(1), sha256Raw(key('a')), Policy::open, 100), Auth::added);
  }
  auto r = SqliteRegistry::open(path, err);
  ASSERT_TRUE(r) << err;
  EXPECT_EQ(r->authenticateNow(pcId(1), sha256Raw(key('b')), Policy::open, 200), Auth::wrongKey);
  EXPECT_EQ(r->authenticateNow(pcId(1), sha256Raw(key('a')), Policy::open, 300), Auth::ok);
  const auto rows = r->list();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].firstSeen, 100);
  EXPECT_EQ(rows[0].lastSeen, 300);
  EXPECT_EQ(r->remove(pcId(1)), "");
  EXPECT_EQ(r->authenticateNow(pcId(1), sha256Raw(key('b')), Policy::open, 400), Auth::added);
  std::remove(path.c_str());
}

}  // namespace
}  // namespace hub_test
