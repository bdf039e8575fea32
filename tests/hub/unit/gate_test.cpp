// The agent's upgrade checks: trust on first use, registration policies, the upgrade
// allowance and the ban after failed authentications. The registry is SQLite in memory.
#include "gate.h"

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
