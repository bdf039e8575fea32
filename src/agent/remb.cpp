// REMB feedback and the send-time stamp it is worked out from.
#include "remb.h"

#include <algorithm>
#include <limits>

namespace tovi {

uint32_t absSendTime(uint64_t nanoseconds) {
  // 2^18 units a second; the seconds' bits above 6 fall off with the wrap.
  const uint64_t whole = nanoseconds / 1000000000u;
  const uint64_t part = nanoseconds % 1000000000u;
  const uint64_t units = (whole << 18) + (part << 18) / 1000000000u;
  return static_cast<uint32_t>(units & 0xFFFFFFu);
}

std::array<uint8_t, 3> playoutDelay(int minMs, int maxMs) {
  const auto units = [](int ms) { return static_cast<uint32_t>(std::clamp(ms / 10, 0, 0xFFF)); };
  const uint32_t v = (units(minMs) << 12) | units(maxMs);
  return {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

std::optional<Remb> parseRemb(const uint8_t* fci, size_t len) {
  if (!fci || len < 8) return std::nullopt;
  if (fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B') return std::nullopt;
  const size_t count = fci[4];
  if (len < 8 + 4 * count) return std::nullopt;
  const unsigned exp = fci[5] >> 2;
  const uint64_t mantissa = (uint64_t{fci[5] & 0x03u} << 16) | (uint64_t{fci[6]} << 8) | fci[7];
  Remb r;
  // 18 bits of mantissa shifted by up to 63: past 46 it may not fit.
  if (mantissa != 0 && exp > 46 && (mantissa >> (64 - exp)) != 0)
    r.bitsPerSecond = std::numeric_limits<uint64_t>::max();
  else
    r.bitsPerSecond = mantissa << exp;
  r.ssrcs.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = fci + 8 + 4 * i;
    r.ssrcs.push_back((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
                      p[3]);
  }
  return r;
}

}  // namespace tovi
