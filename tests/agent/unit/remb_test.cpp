// The phone's estimates (REMB) and the send-time stamp they are worked out from.
#include "remb.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <string>
#include <vector>

namespace tovi {
namespace {

std::vector<uint8_t> remb(uint8_t count, unsigned exp, uint32_t mantissa,
                          std::vector<uint32_t> ssrcs) {
  std::vector<uint8_t> v = {'R',
                            'E',
                            'M',
                            'B',
                            count,
                            static_cast<uint8_t>((exp << 2) | ((mantissa >> 16) & 3)),
                            static_cast<uint8_t>(mantissa >> 8),
                            static_cast<uint8_t>(mantissa)};
  for (uint32_t s : ssrcs) {
    for (int sh = 24; sh >= 0; sh -= 8) v.push_back(static_cast<uint8_t>(s >> sh));
  }
  return v;
}

TEST(Remb, ParsesWhatPhonesSendAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<uint8_t> fci;
    bool ok;
    uint64_t bps;
    std::vector<uint32_t> ssrcs;
  };
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  std::vector<uint8_t> notRemb = remb(1, 0, 1, {1});
  notRemb[3] = 'X';
  std::vector<uint8_t> longer = remb(1, 4, 1000, {7});
  longer.push_back(0);
  const std::vector<Case> cases = {
      // 3.4 Mbit/s as a phone writes it: 212500 << 4.
      {"one stream", remb(1, 4, 212500, {0x11223344}), true, 3400000, {0x11223344}},
      {"two streams", remb(2, 0, 262143, {1, 0xFFFFFFFF}), true, 262143, {1, 0xFFFFFFFF}},
      {"no stream", remb(0, 10, 5, {}), true, 5120, {}},
      {"largest that fits", remb(0, 46, 262143, {}), true, 262143ull << 46, {}},
      {"past 64 bits", remb(0, 47, 262143, {}), true, kMax, {}},
      {"exponent 63, mantissa 1", remb(0, 63, 1, {}), true, 1ull << 63, {}},
      {"exponent 63, mantissa 2", remb(0, 63, 2, {}), true, kMax, {}},
      {"zero", remb(0, 63, 0, {}), true, 0, {}},
      {"trailing bytes", longer, true, 16000, {7}},
      {"fewer SSRCs than counted", remb(3, 0, 1, {1, 2}), false, 0, {}},
      {"not REMB", notRemb, false, 0, {}},
      {"short", {'R', 'E', 'M', 'B', 0, 0, 0}, false, 0, {}},
      {"empty", {}, false, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = parseRemb(c.fci.data(), c.fci.size());
    ASSERT_EQ(r.has_value(), c.ok);
    if (!r) continue;
    EXPECT_EQ(r->bitsPerSecond, c.bps);
    EXPECT_EQ(r->ssrcs, c.ssrcs);
  }
  EXPECT_FALSE(parseRemb(nullptr, 8));
}

TEST(Remb, SendTimeIsSecondsInSixPointEighteenFixedPointWrappingEvery64s) {
  struct Case {
    uint64_t ns;
    uint32_t want;
  };
  for (const Case c : {Case{0, 0}, Case{1000000000, 1u << 18}, Case{500000000, 1u << 17},
                       // 1/2^18 s is 3814.7 ns: a unit is whole only past it.
                       Case{3814, 0}, Case{3815, 1}, Case{63999999999ull, 0xFFFFFF},
                       Case{64000000000ull, 0}, Case{65250000000ull, (1u << 18) + (1u << 16)}}) {
    SCOPED_TRACE(c.ns);
    EXPECT_EQ(absSendTime(c.ns), c.want);
  }
}

TEST(Remb, PlayoutDelayIsTwelveBitsOfTenMillisecondsEach) {
  struct Case {
    int minMs, maxMs;
    std::array<uint8_t, 3> want;
  };
  for (const Case c : {Case{0, 0, {0, 0, 0}}, Case{10, 0, {0, 0x10, 0}}, Case{0, 10, {0, 0, 1}},
                       // Parts of 10 ms fall off; past 40.95 s reads as the most; under 0 as 0.
                       Case{19, 29, {0, 0x10, 2}}, Case{40950, 40950, {0xFF, 0xFF, 0xFF}},
                       Case{100000, -5, {0xFF, 0xF0, 0}}, Case{-1, 100000, {0, 0x0F, 0xFF}},
                       Case{1000, 2000, {0x06, 0x40, 0xC8}}}) {
    SCOPED_TRACE(std::to_string(c.minMs) + " " + std::to_string(c.maxMs));
    EXPECT_EQ(playoutDelay(c.minMs, c.maxMs), c.want);
  }
}

}  // namespace
}  // namespace tovi
