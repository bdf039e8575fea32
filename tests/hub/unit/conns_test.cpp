// The connections each client may hold, counted as they are accepted.
#include "conns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using hub::ConnCaps;
using hub::ConnTable;
using hub::parseIp;

ConnTable::Slot open(ConnTable& t, const std::string& ip) {
  return t.open(*parseIp(ip));
}

// Opens connections from each address in turn (finishing their request when asked) and
// returns how many were held.
int held(ConnTable& t, std::vector<ConnTable::Slot>& keep, const std::vector<std::string>& ips,
         bool finish) {
  int n = 0;
  for (const auto& ip : ips) {
    ConnTable::Slot s = open(t, ip);
    if (!s.held()) continue;
    ++n;
    if (finish) s.finished();
    keep.push_back(std::move(s));
  }
  return n;
}

std::vector<std::string> times(const std::string& ip, int n) {
  return std::vector<std::string>(static_cast<size_t>(n), ip);
}

std::vector<std::string> each(const std::string& prefix, int from, int to,
                              const std::string& suffix = "") {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i) + suffix);
  return out;
}

TEST(ConnTable, CapsPerAddressAndPerNetwork) {
  const ConnCaps caps{5, 12, 30, 100};  // unfinished: not in the way here
  const struct {
    const char* what;
    std::vector<std::string> ips;
    int held;
  } cases[] = {
      {"one IPv4 address", times("198.51.100.1", 9), 5},
      {"an IPv4 /24 over many addresses", each("198.51.100.", 1, 40), 12},
      {"two IPv4 /24s",
       [] {
         auto a = each("198.51.100.", 1, 20);
         auto b = each("198.51.101.", 1, 20);
         a.insert(a.end(), b.begin(), b.end());
         return a;
       }(),
       24},
      {"one IPv6 /64 over many addresses", each("2001:db8:1:1::", 1, 20), 5},
      {"an IPv6 /56 over many /64s", each("2001:db8:1:", 1, 40, "::1"), 12},
      {"an IPv6 /48 over many /56s", each("2001:db8:1:", 1, 90, "00::1"), 30},
  };
  for (const auto& c : cases) {
    ConnTable t(caps);
    std::vector<ConnTable::Slot> keep;
    EXPECT_EQ(held(t, keep, c.ips, true), c.held) << c.what;
  }
}

TEST(ConnTable, FewConnectionsPerAddressWithoutAFinishedRequest) {
  ConnTable t(ConnCaps{50, 200, 800, 8});
  std::vector<ConnTable::Slot> half;
  // Thousands of half-sent requests from one address: eight held.
  EXPECT_EQ(held(t, half, times("198.51.100.1", 5000), false), 8);
  // Another address, even in the same /24, is not touched.
  std::vector<ConnTable::Slot> other;
  EXPECT_EQ(held(t, other, times("198.51.100.2", 3), true), 3);
  // Once a request is finished, the address may start another.
  half[0].finished();
  EXPECT_EQ(held(t, half, times("198.51.100.1", 3), false), 1);
  // Connections that finished their request count up to the address's cap.
  for (auto& s : half) s.finished();
  EXPECT_EQ(held(t, half, times("198.51.100.1", 100), true), 50 - 9);
  EXPECT_EQ(t.heldBy("198.51.100.1"), 50u);
  EXPECT_EQ(t.unfinishedOf("198.51.100.1"), 0u);
}

TEST(ConnTable, EndedConnectionsFreeTheirPlaceAndLeaveNoKeys) {
  ConnTable t(ConnCaps{2, 3, 4, 1});
  {
    ConnTable::Slot a = open(t, "2001:db8::1");
    ASSERT_TRUE(a.held());
    EXPECT_FALSE(open(t, "2001:db8::2").held());  // its /64 has one unfinished
    ConnTable::Slot moved = std::move(a);
    EXPECT_FALSE(a.held());
    moved.finished();
    moved.finished();  // once only
    ConnTable::Slot b = open(t, "2001:db8::2");
    EXPECT_TRUE(b.held());
    EXPECT_EQ(t.heldBy("2001:db8::/64"), 2u);
    EXPECT_EQ(t.heldBy("2001:db8::/56"), 2u);
    EXPECT_EQ(t.heldBy("2001:db8::/48"), 2u);
    b = ConnTable::Slot{};  // released by assignment
    EXPECT_EQ(t.heldBy("2001:db8::/64"), 1u);
    EXPECT_EQ(t.unfinishedOf("2001:db8::/64"), 0u);
  }
  EXPECT_EQ(t.keys(), 0u);
  ConnTable::Slot c = open(t, "198.51.100.1");
  const size_t keys = t.keys();
  EXPECT_FALSE(open(t, "198.51.100.1").held());  // refused: counts nothing
  EXPECT_EQ(t.keys(), keys);
  EXPECT_EQ(t.heldBy("198.51.100.1"), 1u);
  EXPECT_EQ(t.heldBy("198.51.100.0/24"), 1u);
}

}  // namespace
