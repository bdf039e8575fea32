// The NAL reader and the access-unit cut on arbitrary bytes: the same units whatever the
// read sizes and buffer size, and every sample well formed.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/clock.h"
#include "video.h"

namespace {

using Bytes = std::vector<uint8_t>;

tovi::ByteReader reader(const uint8_t* data, size_t size, size_t step, bool failAtEnd) {
  auto pos = std::make_shared<size_t>(0);
  return [=](uint8_t* buf, size_t n) -> long {
    if (*pos == size || n == 0) return *pos == size && failAtEnd ? -1 : 0;
    const size_t k = std::min({n, step, size - *pos});
    std::memcpy(buf, data + *pos, k);
    *pos += k;
    return static_cast<long>(k);
  };
}

std::vector<Bytes> units(const tovi::ByteReader& r, size_t buf, bool& error) {
  tovi::NalReader nr(r, buf);
  std::vector<Bytes> out;
  std::span<const uint8_t> u;
  for (;;) {
    auto res = nr.next(u);
    if (res == tovi::NalReader::Result::error) error = true;
    if (res != tovi::NalReader::Result::unit) break;
    if (u.empty() || u.back() == 0) std::abort();  // never empty, never ends in a zero byte
    out.emplace_back(u.begin(), u.end());
  }
  if (nr.next(u) != tovi::NalReader::Result::end) std::abort();
  return out;
}

// Byte by byte, the plain way.
std::vector<Bytes> reference(const uint8_t* d, size_t n, bool& error) {
  std::vector<Bytes> out;
  size_t begin;
  if (n >= 3 && d[0] == 0 && d[1] == 0 && d[2] == 1) {
    begin = 3;
  } else if (n >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0 && d[3] == 1) {
    begin = 4;
  } else {
    error = true;
    return out;
  }
  auto emit = [&](size_t b, size_t e, bool last) {
    while (e > b && d[e - 1] == 0) --e;
    if (e == b) return;
    if ((d[b] & 0x1f) == 6 && !last) return;
    out.emplace_back(d + b, d + e);
  };
  for (size_t i = begin; i + 2 < n; ++i) {
    if (i >= begin && d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
      emit(begin, i, false);
      begin = i + 3;
      i = begin - 1;
    }
  }
  emit(begin, n, true);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the read size of the second pass.
  const size_t step = size > 0 ? (data[0] % 31) + 1 : 1;

  bool errA = false, errB = false;
  const auto a = units(reader(data, size, SIZE_MAX, false), size + 16, errA);
  const auto b = units(reader(data, size, step, true), 16, errB);
  if (a != b || errA != errB) std::abort();
  bool errRef = false;
  if (reference(data, size, errRef) != a || errRef != errA) std::abort();

  // The cut, on the bytes as they are (an Annex B stream unless they begin with "FLV") and
  // behind an FLV file header: samples hold only 4-byte start codes, no delimiter or SEI,
  // and a picture; whole reads and small reads through a small buffer cut the same samples.
  static const uint8_t kFlvHeader[] = {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};
  Bytes flv(std::begin(kFlvHeader), std::end(kFlvHeader));
  flv.insert(flv.end(), data, data + size);
  for (const Bytes& input : {Bytes(data, data + size), flv}) {
    std::vector<tovi::Sample> samples;
    std::string error;
    const int64_t count = tovi::cutAccessUnits(
        reader(input.data(), input.size(), step, false), tovi::realClock(),
        [&](tovi::Sample s, std::chrono::nanoseconds d) {
          if (d < tovi::kMinSampleGap) std::abort();
          samples.push_back(std::move(s));
        },
        64, &error);
    if (count != static_cast<int64_t>(samples.size())) std::abort();
    std::vector<tovi::Sample> whole;
    std::string wholeError;
    tovi::cutAccessUnits(
        reader(input.data(), input.size(), SIZE_MAX, false), tovi::realClock(),
        [&](tovi::Sample s, std::chrono::nanoseconds) { whole.push_back(std::move(s)); },
        input.size() + 16, &wholeError);
    if (whole.size() != samples.size() || wholeError != error) std::abort();
    for (size_t k = 0; k < whole.size(); ++k)
      if (*whole[k] != *samples[k]) std::abort();

    const bool annexB = input.size() < 3 || std::memcmp(input.data(), "FLV", 3) != 0;
    size_t unitBytes = 0;
    for (const auto& u : a) {
      const int t = u[0] & 0x1f;
      if (t != 9 && t != 6) unitBytes += u.size();
    }
    size_t sampleBytes = 0;
    for (const auto& s : samples) {
      const Bytes& v = *s;
      if (v.size() > tovi::kMaxAccessUnit) std::abort();
      bool picture = false;
      size_t i = 0;
      while (i < v.size()) {
        if (v.size() - i < 5 || v[i] || v[i + 1] || v[i + 2] || v[i + 3] != 1) std::abort();
        const int t = v[i + 4] & 0x1f;
        if (t == 9 || t == 6) std::abort();
        picture = picture || t == 1 || t == 5;
        // The unit runs to the next 00 00 00 01 written by the cut.
        size_t j = i + 4;
        while (j + 3 < v.size() && !(v[j] == 0 && v[j + 1] == 0 && v[j + 2] == 0 && v[j + 3] == 1))
          ++j;
        if (j + 3 >= v.size()) j = v.size();
        sampleBytes += j - (i + 4);
        i = j;
      }
      if (!picture) std::abort();
    }
    // From an Annex B stream, samples hold no more than the stream's units.
    if (annexB && sampleBytes > unitBytes) std::abort();
  }
  return 0;
}
