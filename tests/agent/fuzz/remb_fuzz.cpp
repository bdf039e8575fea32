// The phone's estimates (REMB feedback) on arbitrary bytes: a parse is whole or nothing, and
// the rate control fed whatever estimates they hold keeps its cap within the quality's
// bounds.
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "ratecontrol.h"
#include "remb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto r = tovi::parseRemb(data, size);
  if (r) {
    if (size < 8 || r->ssrcs.size() != data[4] || size < 8 + 4 * r->ssrcs.size()) std::abort();
    const unsigned exp = data[5] >> 2;
    const uint64_t mantissa = (uint64_t{data[5] & 3u} << 16) | (uint64_t{data[6]} << 8) | data[7];
    if (exp <= 46 && r->bitsPerSecond != mantissa << exp) std::abort();
    if (r->bitsPerSecond < mantissa) std::abort();
  }
  // The input as a run of 8-byte estimates, one a look, with our counts moving on. The first
  // 1024 looks (up to 200 s of them, past every hold and pause of the rate control) are
  // taken: a longer run only repeats what they do, at a cost that grows with the input.
  constexpr size_t kLooks = 1024;
  tovi::RateControl rc(8000);
  tovi::LinkSample s;
  s.at = tovi::Clock::time_point(std::chrono::seconds(10));
  for (size_t off = 0; off + 8 <= size && off < 8 * kLooks; off += 8) {
    uint8_t fci[8] = {'R', 'E', 'M', 'B', 0, data[off + 1], data[off + 2], data[off + 3]};
    s.at += std::chrono::milliseconds(data[off] % 200);
    s.packetsSent += data[off + 4];
    s.octetsSent += uint64_t{data[off + 4]} * (data[off + 5] | 1u) * 8;
    if (const auto e = tovi::parseRemb(fci, sizeof fci)) {
      ++s.estimates;
      s.estimateKbps = static_cast<double>(e->bitsPerSecond) / 1000.0;
    }
    const tovi::RateDecision d = rc.update(s);
    if (d.capKbps != 0 && (d.capKbps < 300 || d.capKbps > 8000)) std::abort();
    if (d.pause.count() < 0) std::abort();
  }
  return 0;
}
