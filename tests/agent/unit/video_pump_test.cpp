// Cutting FFmpeg's Annex B output into access units and handing them to the tracks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"
#include "config.h"
#include "log.h"
#include "platform.h"
#include "video.h"

namespace tovi {
namespace {

using Bytes = std::vector<uint8_t>;
using std::chrono::milliseconds;

// Units as FFmpeg writes them: header byte (nal_ref_idc and type), then payload.
const Bytes AUD = {0x09, 0xF0};
const Bytes SPS = {0x67, 0x42, 0xC0, 0x1F, 0xDA};
const Bytes PPS = {0x68, 0xCE, 0x3C, 0x80};
const Bytes SEI = {0x06, 0x05, 0x10, 0xB0};
const Bytes IDR = {0x65, 0x88, 0x84, 0x21, 0xA0};
const Bytes P1 = {0x41, 0x9A, 0x21, 0x6C};
const Bytes P2 = {0x41, 0x9A, 0x42, 0x3C, 0x07};
const Bytes FILLER = {0x0C, 0xFF, 0xFF, 0x80};

Bytes stream(std::initializer_list<Bytes> units, size_t startCodeLen = 4) {
  Bytes out;
  for (const auto& u : units) {
    if (startCodeLen == 4) out.push_back(0);
    out.insert(out.end(), {0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// What a track must receive: every unit with a 4-byte start code.
Bytes sample(std::initializer_list<Bytes> units) {
  return stream(units, 4);
}

class ManualClock : public Clock {
 public:
  time_point now() const override { return t; }
  time_point t{};
};

// Hands out the chunks one per read; before each, the clock moves to the chunk's time.
struct ChunkReader {
  std::vector<std::pair<Bytes, milliseconds>> chunks;
  milliseconds endTime{0};
  ManualClock* clock = nullptr;
  size_t next = 0;
  long operator()(uint8_t* buf, size_t n) {
    if (next == chunks.size()) {
      if (clock) clock->t = Clock::time_point(endTime);
      return 0;
    }
    auto& [bytes, at] = chunks[next++];
    if (clock) clock->t = Clock::time_point(at);
    EXPECT_LE(bytes.size(), n);
    std::memcpy(buf, bytes.data(), bytes.size());
    return static_cast<long>(bytes.size());
  }
};

// Reads a whole byte string, `step` bytes per read.
ByteReader memoryReader(const Bytes& data, size_t step = SIZE_MAX) {
  auto pos = std::make_shared<size_t>(0);
  return [&data, step, pos](uint8_t* buf, size_t n) -> long {
    const size_t k = std::min({n, step, data.size() - *pos});
    if (k == 0) return 0;
    std::memcpy(buf, data.data() + *pos, k);
    *pos += k;
    return static_cast<long>(k);
  };
}

struct Cut {
  std::vector<Sample> samples;
  std::vector<std::chrono::nanoseconds> durations;
  int64_t count = 0;
};

Cut cut(const ByteReader& r, const Clock& clock = realClock(), size_t buf = kPumpBufferSize) {
  Cut c;
  c.count = cutAccessUnits(
      r, clock,
      [&c](Sample s, std::chrono::nanoseconds d) {
        c.samples.push_back(std::move(s));
        c.durations.push_back(d);
      },
      buf);
  return c;
}

std::vector<Bytes> contents(const Cut& c) {
  std::vector<Bytes> out;
  for (const auto& s : c.samples) out.push_back(*s);
  return out;
}

TEST(Pump, KeyFrameThenTwoPicturesWithDurationsFromThePreviousFlush) {
  ManualClock clock;
  clock.t = Clock::time_point(milliseconds(0));
  ChunkReader r;
  r.clock = &clock;
  r.chunks = {
      {stream({AUD, SPS, PPS, SEI, IDR}), milliseconds(10)},
      {stream({AUD, P1}), milliseconds(30)},
      {stream({AUD}), milliseconds(32)},  // cuts nothing: its start code is still pending
      {stream({AUD, P2}), milliseconds(35)},
  };
  r.endTime = milliseconds(50);
  Cut c = cut(std::ref(r), clock);
  EXPECT_EQ(c.count, 3);
  ASSERT_EQ(contents(c), (std::vector<Bytes>{sample({SPS, PPS, IDR}), sample({P1}), sample({P2})}));
  // The first runs from the start of the pump; the empty unit between does not move the mark.
  EXPECT_EQ(c.durations, (std::vector<std::chrono::nanoseconds>{milliseconds(30), milliseconds(5),
                                                                milliseconds(15)}));
  // Each sample has storage of its own, unchanged after the run.
  EXPECT_NE(c.samples[0]->data(), c.samples[1]->data());
  EXPECT_NE(c.samples[1]->data(), c.samples[2]->data());
}

TEST(Pump, StreamTable) {
  Bytes partialIdr = stream({AUD, SPS, PPS, IDR});
  partialIdr.insert(partialIdr.end(), {0, 0, 0, 1, 0x65, 0x88, 0x11});  // cut mid-unit
  Bytes zerosBeforeStart = stream({AUD, P1});
  zerosBeforeStart.insert(zerosBeforeStart.end(), {0, 0});  // trailing zeros of the stream
  zerosBeforeStart.insert(zerosBeforeStart.end(), {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1});
  zerosBeforeStart.insert(zerosBeforeStart.end(), P2.begin(), P2.end());
  const Bytes escaped = {0x41, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x03, 0x00, 0x7F};
  Bytes noStartCode = stream({AUD, SPS, PPS, IDR});
  noStartCode.insert(noStartCode.begin(), 0xAB);
  Bytes fiveByteStart = stream({AUD, SPS, PPS, IDR});
  fiveByteStart.insert(fiveByteStart.begin(), 0x00);
  Bytes mixedCodes = stream({AUD, SPS}, 3);
  for (auto& part : {stream({PPS}, 4), stream({IDR, AUD}, 3), stream({P1}, 4)})
    mixedCodes.insert(mixedCodes.end(), part.begin(), part.end());

  struct Case {
    const char* name;
    Bytes input;
    std::vector<Bytes> want;
  } cases[] = {
      {"two delimiters in a row",
       stream({AUD, AUD, SPS, PPS, IDR, AUD, P1}),
       {sample({SPS, PPS, IDR}), sample({P1})}},
      {"3-byte start codes",
       stream({AUD, SPS, PPS, SEI, IDR, AUD, P1, AUD, P2}, 3),
       {sample({SPS, PPS, IDR}), sample({P1}), sample({P2})}},
      {"mixed start codes", mixedCodes, {sample({SPS, PPS, IDR}), sample({P1})}},
      {"no delimiter", stream({SPS, PPS, IDR, P1, P2}), {sample({SPS, PPS, IDR, P1, P2})}},
      {"no picture", stream({AUD, SPS, PPS, AUD, SEI}), {}},
      {"units before the first picture dropped", stream({SPS, PPS, AUD, P1}), {sample({P1})}},
      {"parameter sets after the delimiter",
       stream({AUD, P1, AUD, SPS, PPS, IDR}),
       {sample({P1}), sample({SPS, PPS, IDR})}},
      {"other units keep their place", stream({AUD, P1, FILLER, P2}), {sample({P1, FILLER, P2})}},
      {"unit cut at the end", partialIdr, {sample({SPS, PPS, IDR, Bytes{0x65, 0x88, 0x11}})}},
      {"zeros in front of a start code", zerosBeforeStart, {sample({P1}), sample({P2})}},
      {"escaped zeros are payload", stream({AUD, escaped}), {sample({escaped})}},
      {"SEI at the very end", stream({AUD, P1, SEI}), {sample({P1})}},
      {"SEI between slices", stream({AUD, SEI, P1, SEI, P2}), {sample({P1, P2})}},
      {"empty units", stream({AUD, {}, P1, {}}), {sample({P1})}},
      {"no start code at the beginning", noStartCode, {}},
      {"five-byte start", fiveByteStart, {}},
      {"empty stream", {}, {}},
      {"start code only", {0, 0, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole reads with the real buffer, and single bytes through a buffer smaller than a unit.
    for (auto [step, buf] :
         {std::pair<size_t, size_t>{SIZE_MAX, kPumpBufferSize}, {1, 16}, {7, 16}}) {
      SCOPED_TRACE(step);
      Cut got = cut(memoryReader(c.input, step), realClock(), buf);
      EXPECT_EQ(contents(got), c.want);
      EXPECT_EQ(got.count, static_cast<int64_t>(c.want.size()));
    }
  }
}

// ---- FLV framing, as the capture command lines ask FFmpeg for ----

Bytes be(uint32_t v, size_t n) {
  Bytes out;
  for (size_t i = n; i-- > 0;) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// File header (9 bytes) and the first "previous tag size".
Bytes flvHeader() {
  return {'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0};
}

// One tag with its trailing size field.
Bytes flvTag(uint8_t type, const Bytes& body) {
  return cat({{type},
              be(static_cast<uint32_t>(body.size()), 3),
              {0, 0, 0, 0, 0, 0, 0},
              body,
              be(static_cast<uint32_t>(body.size() + 11), 4)});
}

// AVC configuration record with the units' length size (1, 2 or 4 bytes).
Bytes flvConfig(size_t lengthSize) {
  return flvTag(9, cat({{0x17, 0, 0, 0, 0},
                        {1, 0x42, 0xC0, 0x1F, static_cast<uint8_t>(0xFC | (lengthSize - 1))},
                        {0xE1, 0, 5},
                        SPS,
                        {1, 0, 4},
                        PPS}));
}

Bytes lengthPrefixed(std::initializer_list<Bytes> units, size_t lengthSize = 4) {
  Bytes out;
  for (const auto& u : units) out = cat({out, be(static_cast<uint32_t>(u.size()), lengthSize), u});
  return out;
}

// A video tag: key (1) or inter (2) frame, AVC packet type 1, the given body.
Bytes flvVideo(uint8_t frameType, const Bytes& units) {
  return flvTag(9, cat({{static_cast<uint8_t>(frameType << 4 | 7), 1, 0, 0, 0}, units}));
}

Bytes key(std::initializer_list<Bytes> units, size_t lengthSize = 4) {
  return flvVideo(1, lengthPrefixed(units, lengthSize));
}

Bytes inter(std::initializer_list<Bytes> units, size_t lengthSize = 4) {
  return flvVideo(2, lengthPrefixed(units, lengthSize));
}

struct CutError {
  Cut cut;
  std::string error;
};

CutError cutWithError(const ByteReader& r, size_t buf = kPumpBufferSize,
                      const Clock& clock = realClock()) {
  CutError c;
  c.cut.count = cutAccessUnits(
      r, clock,
      [&c](Sample s, std::chrono::nanoseconds d) {
        c.cut.samples.push_back(std::move(s));
        c.cut.durations.push_back(d);
      },
      buf, &c.error);
  return c;
}

TEST(Pump, FlvStreamTable) {
  const Bytes head = cat({flvHeader(), flvTag(18, {2, 0, 10, 'o', 'n', 'M', 'e', 't', 'a'})});
  const Bytes configured = cat({head, flvConfig(4)});
  Bytes endInsideTag = cat({configured, key({SPS, PPS, IDR}), inter({P1})});
  endInsideTag.resize(endInsideTag.size() - 6);  // the last tag lacks its end
  Bytes endInsideHeader = cat({configured, key({SPS, PPS, IDR})});
  endInsideHeader.insert(endInsideHeader.end(), {9, 0, 0});
  Bytes unitPastTag = inter({P1});
  unitPastTag[11 + 5 + 3] = 0x40;  // the length field says more than the tag holds
  Bytes bigHeader = flvHeader();
  bigHeader[8] = 0xFF;
  bigHeader[7] = 0xFF;
  const Bytes annexBody = stream({AUD, SPS, PPS, SEI, IDR}, 3);

  struct Case {
    const char* name;
    Bytes input;
    std::vector<Bytes> want;
    std::string error;
  } cases[] = {
      {"key frame then pictures",
       cat({configured, key({SPS, PPS, SEI, IDR}), inter({P1}), inter({P2})}),
       {sample({SPS, PPS, IDR}), sample({P1}), sample({P2})},
       ""},
      {"delimiters and SEI in a tag left out",
       cat({configured, key({AUD, SPS, PPS, SEI, IDR}), inter({AUD, SEI, P1})}),
       {sample({SPS, PPS, IDR}), sample({P1})},
       ""},
      {"slices of one picture stay together, other units in place",
       cat({configured, inter({P1, FILLER, P2})}),
       {sample({P1, FILLER, P2})},
       ""},
      {"tag without a picture dropped",
       cat({configured, inter({SPS, PPS}), inter({P1})}),
       {sample({P1})},
       ""},
      {"2-byte lengths", cat({head, flvConfig(2), inter({P1}, 2)}), {sample({P1})}, ""},
      {"1-byte lengths", cat({head, flvConfig(1), inter({P1, P2}, 1)}), {sample({P1, P2})}, ""},
      {"zero-length unit skipped",
       cat({configured, flvVideo(2, cat({be(0, 4), lengthPrefixed({P1})}))}),
       {sample({P1})},
       ""},
      {"no configuration record: Annex B in the tags",
       cat({head, flvVideo(1, annexBody), flvVideo(2, stream({P1, P2}))}),
       {sample({SPS, PPS, IDR}), sample({P1, P2})},
       ""},
      {"audio, script, other codecs, info frames and filtered tags skipped",
       cat({configured, flvTag(8, {0xAF, 1, 2, 3}),
            flvTag(9, cat({{0x22, 1, 0, 0, 0}, lengthPrefixed({P2})})),
            flvTag(9, cat({{0x57, 1, 0, 0, 0}, lengthPrefixed({P2})})),
            flvTag(0x29, cat({{0x27, 1, 0, 0, 0}, lengthPrefixed({P2})})), flvTag(9, {0x27, 1}),
            inter({P1})}),
       {sample({P1})},
       ""},
      {"end of sequence packet ignored",
       cat({configured, inter({P1}), flvTag(9, {0x17, 2, 0, 0, 0})}),
       {sample({P1})},
       ""},
      {"stream ends inside a tag: the incomplete tag is never sent",
       endInsideTag,
       {sample({SPS, PPS, IDR})},
       ""},
      {"stream ends inside a tag header", endInsideHeader, {sample({SPS, PPS, IDR})}, ""},
      {"header only", flvHeader(), {}, ""},
      {"unit longer than its tag",
       cat({configured, inter({P2}), unitPastTag, inter({P1})}),
       {sample({P2})},
       "unit longer than its tag"},
      {"truncated length field",
       cat({configured, flvVideo(2, {0, 0, 4})}),
       {},
       "truncated unit length"},
      {"configuration record of another version",
       cat({head, flvTag(9, {0x17, 0, 0, 0, 0, 2, 0x42, 0, 0x1F, 0xFF}), inter({P1})}),
       {},
       "bad configuration record"},
      {"Annex B tag without start code",
       cat({head, flvVideo(2, P1)}),
       {},
       "tag without start code"},
      {"header size out of range", cat({bigHeader, configured}), {}, "bad header"},
      {"truncated file header", {'F', 'L', 'V', 1, 1}, {}, "truncated header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto [step, buf] :
         {std::pair<size_t, size_t>{SIZE_MAX, kPumpBufferSize}, {1, 16}, {7, 16}}) {
      SCOPED_TRACE(step);
      CutError got = cutWithError(memoryReader(c.input, step), buf);
      EXPECT_EQ(contents(got.cut), c.want);
      EXPECT_EQ(got.cut.count, static_cast<int64_t>(c.want.size()));
      EXPECT_EQ(got.error, c.error);
    }
  }
}

// A picture goes out as soon as its last byte is read: nothing waits for the next picture.
TEST(Pump, FlvPictureLeavesWithItsLastByte) {
  const Bytes k = key({SPS, PPS, IDR});
  const Bytes p = inter({P1});
  // The key frame arrives in three reads, the inter frame in one, then nothing for a while.
  const std::vector<Bytes> reads = {
      cat({flvHeader(), flvConfig(4)}), Bytes(k.begin(), k.begin() + 9),
      Bytes(k.begin() + 9, k.end() - 4), cat({Bytes(k.end() - 4, k.end()), p})};
  size_t done = 0;
  std::vector<size_t> readsAtSample;
  ByteReader r = [&](uint8_t* buf, size_t n) -> long {
    if (done == reads.size()) return 0;
    const Bytes& b = reads[done++];
    EXPECT_LE(b.size(), n);
    std::memcpy(buf, b.data(), b.size());
    return static_cast<long>(b.size());
  };
  cutAccessUnits(r, realClock(),
                 [&](Sample, std::chrono::nanoseconds) { readsAtSample.push_back(done); });
  // The key frame is complete with the third read (its trailing size field not yet in), the
  // inter frame with the fourth.
  EXPECT_EQ(readsAtSample, (std::vector<size_t>{3, 4}));
}

// Arrivals in a burst get distinct times, at least one 90 kHz tick apart, and the times catch
// up with arrival afterwards.
TEST(Pump, BurstWithinOneMillisecondGetsStrictlyIncreasingTimes) {
  using std::chrono::microseconds;
  ManualClock clock;
  clock.t = Clock::time_point(microseconds(1000000));
  // Each read brings one picture; before it the clock moves to the picture's arrival. Five
  // arrive within one millisecond, two of them at the same instant.
  const std::vector<std::pair<Bytes, microseconds>> reads = {
      {cat({flvHeader(), flvConfig(4), key({SPS, PPS, IDR})}), microseconds(1010000)},
      {inter({P1}), microseconds(1020000)},
      {inter({P1}), microseconds(1020000)},
      {inter({P1}), microseconds(1020004)},
      {inter({P1}), microseconds(1020500)},
      {inter({P1}), microseconds(1020999)},
      {inter({P2}), microseconds(1060000)},
  };
  size_t i = 0;
  ByteReader r = [&](uint8_t* buf, size_t n) -> long {
    if (i == reads.size()) return 0;
    clock.t = Clock::time_point(reads[i].second);
    const Bytes& b = reads[i++].first;
    EXPECT_LE(b.size(), n);
    std::memcpy(buf, b.data(), b.size());
    return static_cast<long>(b.size());
  };
  CutError c = cutWithError(r, kPumpBufferSize, clock);
  ASSERT_EQ(c.cut.count, 7);
  std::chrono::nanoseconds at{0};
  for (const auto& d : c.cut.durations) {
    EXPECT_GE(d, kMinSampleGap);
    at += d;
  }
  // Times run from the start of the cut and catch up with arrival: 60 ms in all.
  EXPECT_EQ(at, milliseconds(60));
  // As 90 kHz ticks, from any starting point: strictly increasing.
  for (int64_t base : {int64_t{0}, int64_t{11110}, int64_t{987654321}}) {
    int64_t prevTick = -1;
    int64_t t = base;
    for (const auto& d : c.cut.durations) {
      t += d.count();
      const int64_t tick = t * 9 / 100000;
      EXPECT_GT(tick, prevTick) << base;
      prevTick = tick;
    }
  }
}

TEST(Pump, AccessUnitOverTheCapIsAStreamError) {
  // Annex B: one unit larger than the cap, after a good picture.
  Bytes huge(kMaxAccessUnit + 64, 0x5A);
  huge[0] = 0x41;
  const Bytes oneUnit = stream({AUD, P1, AUD, huge, AUD, P2});
  CutError a = cutWithError(memoryReader(oneUnit, 1 << 20));
  EXPECT_EQ(contents(a.cut), (std::vector<Bytes>{sample({P1})}));
  EXPECT_EQ(a.error, "unit too long");

  // Annex B: many units that together pass the cap, with no delimiter between them.
  Bytes part(1 << 20, 0x5A);
  part[0] = 0x41;
  Bytes many = stream({AUD, P1, AUD});
  const Bytes partUnit = stream({part});
  many.reserve(many.size() + 17 * partUnit.size());
  for (int i = 0; i < 17; ++i) many.insert(many.end(), partUnit.begin(), partUnit.end());
  CutError b = cutWithError(memoryReader(many, 1 << 20));
  EXPECT_EQ(contents(b.cut), (std::vector<Bytes>{sample({P1})}));
  EXPECT_EQ(b.error, "access unit too long");

  // FLV: 1-byte lengths make one tag grow past the cap once written with start codes.
  Bytes tiny;
  tiny.reserve(8 << 20);
  while (tiny.size() < (7u << 20)) tiny.insert(tiny.end(), {1, 0x41});
  const Bytes flv = cat({flvHeader(), flvConfig(1), inter({P1}, 1), flvVideo(2, tiny)});
  CutError c = cutWithError(memoryReader(flv, 1 << 20));
  EXPECT_EQ(contents(c.cut), (std::vector<Bytes>{sample({P1})}));
  EXPECT_EQ(c.error, "access unit too long");
}

// A tag's header says how long it is before its bytes come; the buffer follows what came.
// A claim of 16 MiB that ends early is offered no more room than the buffer had, and a tag
// longer than the buffer still comes out whole, the room offered never past twice the tag.
TEST(Pump, FlvBufferGrowsWithTheBytesNotWithTheClaim) {
  constexpr size_t kBuffer = 64 << 10;
  Bytes big(300 << 10, 0x5A);
  big[0] = 0x41;
  const Bytes head = cat({flvHeader(), flvConfig(4)});
  Bytes claim = cat({head, inter({P1}), {9, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0}});
  claim.resize(claim.size() + 1000, 0x27);
  struct Case {
    const char* name;
    Bytes input;
    std::vector<Bytes> want;
    size_t maxRoom;
  };
  const Case cases[] = {
      {"16 MiB claimed, 1000 bytes sent", claim, {sample({P1})}, kBuffer},
      {"300 KiB tag through a 64 KiB buffer",
       cat({head, inter({P1}), inter({big})}),
       {sample({P1}), sample({big})},
       2 * (big.size() + 11 + 9)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t pos = 0, maxRoom = 0;
    ByteReader r = [&](uint8_t* buf, size_t n) -> long {
      maxRoom = std::max(maxRoom, n);
      const size_t k = std::min({n, size_t{1000}, c.input.size() - pos});
      std::memcpy(buf, c.input.data() + pos, k);
      pos += k;
      return static_cast<long>(k);
    };
    CutError got = cutWithError(r, kBuffer);
    EXPECT_EQ(contents(got.cut), c.want);
    EXPECT_EQ(got.error, "");
    EXPECT_LE(maxRoom, c.maxRoom);
  }
}

TEST(Pump, ReadErrorEndsLikeTheEnd) {
  const Bytes s = stream({AUD, SPS, PPS, IDR, AUD, P1});
  bool sent = false;
  Cut c = cut([&](uint8_t* buf, size_t n) -> long {
    if (sent) return -1;
    sent = true;
    EXPECT_GE(n, s.size());
    std::memcpy(buf, s.data(), s.size());
    return static_cast<long>(s.size());
  });
  EXPECT_EQ(contents(c), (std::vector<Bytes>{sample({SPS, PPS, IDR}), sample({P1})}));
}

TEST(NalReader, UnitLargerThanTheBufferAndTypes) {
  Bytes big(100000, 0x5A);
  big[0] = 0x65;
  big[5000] = 0;  // a lone zero and a 00 00 pair inside the unit are payload
  big[7000] = 0;
  big[7001] = 0;
  const Bytes s = stream({SPS, big, SEI, P1});
  NalReader r(memoryReader(s, 4096), 1024);
  std::vector<Bytes> units;
  std::span<const uint8_t> u;
  while (r.next(u) == NalReader::Result::unit) units.emplace_back(u.begin(), u.end());
  EXPECT_EQ(units, (std::vector<Bytes>{SPS, big, P1}));
  EXPECT_EQ(r.next(u), NalReader::Result::end);
}

TEST(NalReader, StartCodesAtEveryOffset) {
  // Units of every length up to 150 bytes, so start codes fall at every position of the
  // reader's scan blocks; payload holds lone zeros and ones, never two zeros in a row.
  std::vector<Bytes> want;
  Bytes s;
  for (size_t len = 1; len <= 150; ++len) {
    Bytes u(len);
    u[0] = 0x41;
    for (size_t i = 1; i < len; ++i)
      u[i] = static_cast<uint8_t>(i % 3 == 0 ? 0 : i % 5 == 0 ? 1 : 0x80 + i % 64);
    if (u.back() == 0) u.back() = 0x01;
    want.push_back(u);
    if (len % 2) s.push_back(0);
    s.insert(s.end(), {0, 0, 1});
    s.insert(s.end(), u.begin(), u.end());
  }
  for (size_t step : {size_t{1}, size_t{61}, SIZE_MAX}) {
    NalReader r(memoryReader(s, step), step == 1 ? 64 : kPumpBufferSize);
    std::vector<Bytes> got;
    std::span<const uint8_t> u;
    while (r.next(u) == NalReader::Result::unit) got.emplace_back(u.begin(), u.end());
    EXPECT_EQ(got, want) << step;
  }
}

TEST(NalReader, ErrorAtOnceWithoutStartCode) {
  const Bytes s = {0x00, 0x01, 0x09, 0xF0, 0, 0, 1, 0x41, 0x01};
  int reads = 0;
  ByteReader whole = memoryReader(s);
  NalReader r(
      [&](uint8_t* buf, size_t n) {
        ++reads;
        return whole(buf, n);
      },
      kPumpBufferSize);
  std::span<const uint8_t> u;
  EXPECT_EQ(r.next(u), NalReader::Result::error);
  EXPECT_EQ(r.next(u), NalReader::Result::end);
  EXPECT_EQ(reads, 1);
}

struct RecordingTrack : VideoTrack {
  std::vector<Sample> got;
  void writeSample(const Sample& au, std::chrono::nanoseconds) override { got.push_back(au); }
};

struct ThrowingTrack : VideoTrack {
  void writeSample(const Sample&, std::chrono::nanoseconds) override {
    throw std::runtime_error("closed");
  }
};

// A supervisor whose capture loop can never start FFmpeg, so tests drive pump themselves.
VideoOptions noFFmpeg() {
  VideoOptions o;
  o.start = [](const ProcessLaunch&) { return StartResult{nullptr, "no program"}; };
  o.findFFmpeg = [] { return std::string("/nonexistent/ffmpeg"); };
  o.startRetry = milliseconds(3600000);
  return o;
}

TEST(VideoPump, WritesTheSameSampleToEveryTrackOfTheCurrentGeneration) {
  setLogSink([](const std::string&) {});
  ConfigStore cfg(std::filesystem::temp_directory_path().string());
  Video v(cfg, noFFmpeg());
  auto a = std::make_shared<RecordingTrack>();
  auto b = std::make_shared<RecordingTrack>();
  v.Add("a", a);
  v.Add("t", std::make_shared<ThrowingTrack>());
  v.Add("z", b);
  const Bytes s = stream({AUD, SPS, PPS, IDR, AUD, P1, AUD, P2});

  // A replaced generation: every unit is read and counted, nothing reaches a track.
  EXPECT_EQ(v.pump(memoryReader(s), v.generation() - 1), 3);
  EXPECT_TRUE(a->got.empty());
  EXPECT_TRUE(b->got.empty());

  EXPECT_EQ(v.pump(memoryReader(s), v.generation()), 3);
  ASSERT_EQ(a->got.size(), 3u);
  ASSERT_EQ(b->got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(a->got[i].get(), b->got[i].get());  // not copied
  EXPECT_EQ(*a->got[2], sample({P2}));

  // No track left but the generation unchanged: cut and counted, written to no one.
  v.Remove("a");
  v.Remove("t");
  const int64_t g = v.generation();
  v.Remove("z");
  EXPECT_EQ(v.generation(), g + 1);  // the last one stops
  EXPECT_EQ(v.pump(memoryReader(s), v.generation()), 3);
  EXPECT_EQ(a->got.size(), 3u);
  setLogSink(nullptr);
}

}  // namespace
}  // namespace tovi
