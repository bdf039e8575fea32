// Screen video: one FFmpeg capture for every live session, cut into access units.
#include "video.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent.h"
#include "common.h"
#include "common/clock.h"
#include "config.h"
#include "log.h"
#include "platform.h"

namespace tovi {

TargetOS hostOS() {
#ifdef _WIN32
  return TargetOS::windows;
#else
  return TargetOS::linux;
#endif
}

// ---- command lines ----

namespace {

struct Preset {
  int width;
  int fps;
  int kbps;
  int bufferKbps = 0;  // the encoder's rate buffer; 0: half a second of kbps
};

Preset presetFor(const std::string& quality) {
  if (quality == "saver") return {1280, 30, 3000};
  return {1920, 60, 12000};
}

std::string kbit(int kbps) {
  return std::to_string(kbps) + "k";
}

void append(std::vector<std::string>& to, std::initializer_list<std::string> items) {
  to.insert(to.end(), items.begin(), items.end());
}

}  // namespace

std::vector<std::string> encoderArgs(const std::string& encoder, int kbps, int fps,
                                     int bufferKbps) {
  // Key frames come by the clock (captureArgs); the encoder's own count of pictures between
  // them is only a backstop, two seconds' worth at the full frame rate.
  const std::string K = kbit(kbps), H = kbit(bufferKbps > 0 ? bufferKbps : kbps / 2),
                    F = std::to_string(2 * fps);
  if (encoder == "h264_nvenc") {
    return {"-c:v",       encoder,    "-preset", "p1", "-tune",    "ull", "-zerolatency", "1",
            "-rc",        "cbr",      "-b:v",    K,    "-maxrate", K,     "-bufsize",     H,
            "-profile:v", "baseline", "-g",      F,    "-bf",      "0",   "-forced-idr",  "1"};
  }
  if (encoder == "h264_qsv") {
    return {"-c:v", encoder, "-preset",  "veryfast", "-look_ahead", "0", "-async_depth", "1",
            "-b:v", K,       "-maxrate", K,          "-bufsize",    H,   "-profile:v",   "baseline",
            "-g",   F,       "-bf",      "0",        "-forced_idr", "1"};
  }
  if (encoder == "h264_amf") {
    return {"-c:v",     encoder, "-usage",     "ultralowlatency",
            "-quality", "speed", "-rc",        "cbr",
            "-b:v",     K,       "-maxrate",   K,
            "-bufsize", H,       "-profile:v", "constrained_baseline",
            "-g",       F,       "-bf",        "0"};
  }
  // Any other name gets the software encoder; an unknown name never reaches FFmpeg.
  return {"-c:v",       "libx264",  "-preset", "ultrafast", "-tune",    "zerolatency",
          "-profile:v", "baseline", "-b:v",    K,           "-maxrate", K,
          "-bufsize",   H,          "-g",      F,           "-bf",      "0"};
}

int captureRate(const std::string& quality, const std::string& encoder, int rateCap) {
  int kbps = presetFor(quality).kbps;
  if (encoder == "libx264" && kbps > 8000) kbps = 8000;
  if (rateCap > 0 && kbps > rateCap) kbps = rateCap;
  return kbps;
}

namespace {

// A link that carries much less than the quality asks for gets fewer pictures, then smaller
// ones, so that what it carries still makes pictures worth seeing (an encoder held far under
// what its pictures need also overshoots its rate, and the link's queue grows).
Preset capturePreset(const std::string& quality, const std::string& encoder, int rateCap) {
  Preset p = presetFor(quality);
  p.kbps = captureRate(quality, encoder, rateCap);
  const int full = captureRate(quality, encoder, 0);
  if (p.kbps * 2 < full) p.fps = std::max(10, p.fps / 2);
  if (p.kbps * 4 < full) p.width = p.width * 2 / 3 / 2 * 2;
  if (p.kbps * 8 < full) p.fps = std::max(10, p.fps / 2);
  // A run held to what a slow link carries gets a rate buffer of a tenth of a second instead
  // of half of one: whatever the encoder puts in that buffer at once (a key frame, the first
  // picture of a run) waits in the link's queue, ahead of every picture after it.
  if (p.kbps < full) p.bufferKbps = std::max(1, p.kbps / 10);
  return p;
}

}  // namespace

namespace {

// The filter text that drops every picture showing no change from the one before it, keeping
// one at least every kStillPictureGap. The scene score of a picture is zero exactly when it
// equals the one before, but the filter also gives zero for a picture that differs from its
// predecessor by as much as that one differed from its own (a steady movement): so each
// picture goes in twice, and every first copy follows a copy of its predecessor (a
// difference of zero). The second copies score zero and go only when the first one did not.
// The comparison takes packed pictures: bgra as it comes, or bgr24, into which x11grab's
// bgr0 is turned by dropping every fourth byte (the cheapest form the filter takes:
// rgb24, FFmpeg's own choice for bgr0, costs more, gray or bgra several times as much), so a still
// screen costs little more than that copy.
std::string unchangedDrop() {
  char gap[16];
  std::snprintf(gap, sizeof gap, "%g", std::chrono::duration<double>(kStillPictureGap).count());
  return std::string(
             "split[a][b];[a][b]interleave,select=isnan(prev_selected_t)+gt(scene\\,0)+"
             "gte(abs(t-prev_selected_t)\\,") +
         gap + "),";
}

// A key frame with the first picture and then with the first picture kKeyFrameInterval or more
// after the last forced one. (Both here and in the drop filter the distance is taken either way:
// the grabbers stamp pictures with the wall clock, and a clock set back would otherwise hold
// back the trickle and the key frames for as long as the step.)
std::string keyFrameExpr() {
  return "expr:isnan(prev_forced_t)+gte(abs(t-prev_forced_t)," +
         std::to_string(
             std::chrono::duration_cast<std::chrono::seconds>(kKeyFrameInterval).count()) +
         ")";
}

}  // namespace

int captureFps(const std::string& quality, const std::string& encoder, int rateCap) {
  return capturePreset(quality, encoder, rateCap).fps;
}

std::vector<std::string> captureArgs(TargetOS os, const std::string& quality,
                                     const std::string& encoder, bool useGDI, int screenW,
                                     int screenH, const std::string& display, int rateCap,
                                     const ScreenArea& area) {
  const Preset p = capturePreset(quality, encoder, rateCap);
  const std::string F = std::to_string(p.fps);
  // Pictures that show no change are dropped before they are converted and encoded, then both
  // sides are made even, as H.264 encoders need them: an odd screen width is rounded down. The
  // conversion goes from bgr24 to yuv420p, which FFmpeg does in one pass without scaling when
  // the size stays (about a quarter of the cost of its general path from the grabbers' bgr0 or
  // bgra to nv12), and then to nv12 by interleaving the two chroma planes.
  const std::string S = "scale=w=min(" + std::to_string(p.width) +
                        "\\,trunc(iw/2)*2):h=-2:flags=bicubic,format=yuv420p,format=nv12";
  // x11grab's bgr0 is turned into bgr24 for the comparison, on every picture, by at most 4
  // threads: FFmpeg otherwise cuts that copy into a slice for each core, and on a busy machine
  // waking them all costs two to three times the copy (a still screen: 13-17% of a core in all
  // with 1 to 4 threads, 32-46% with 15). gdigrab's and desktop duplication's bgra are compared
  // as they come and turned into bgr24 after it.
  const std::string grabbed = "scale=threads=4,format=bgr24," + unchangedDrop() + S;
  const std::string packed = unchangedDrop() + "format=bgr24," + S;
  const bool part = area.w > 0 && area.h > 0;
  const std::string size = part ? std::to_string(area.w) + "x" + std::to_string(area.h)
                                : std::to_string(screenW) + "x" + std::to_string(screenH);
  const std::string X = std::to_string(part ? area.x : 0), Y = std::to_string(part ? area.y : 0);

  std::vector<std::string> a{"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer"};
  if (os == TargetOS::windows) {
    if (!useGDI) {
      const std::string output = std::to_string(part ? area.index : 0);
      append(a, {"-f", "lavfi", "-i",
                 "ddagrab=output_idx=" + output + ":framerate=" + F + ":draw_mouse=1", "-vf",
                 "hwdownload,format=bgra," + packed});
    } else {
      // Offsets are in desktop pixels, from the virtual screen's origin (the primary monitor's
      // top-left corner), so they may be negative.
      append(a, {"-f", "gdigrab", "-framerate", F, "-draw_mouse", "1", "-offset_x", X, "-offset_y",
                 Y, "-video_size", size, "-i", "desktop", "-vf", packed});
    }
  } else if (!useGDI && !part) {
    // The whole X screen of the session's display.
    append(a,
           {"-f", "x11grab", "-framerate", F, "-draw_mouse", "1", "-i", display, "-vf", grabbed});
  } else {
    // One monitor, or the fallback: an explicit rectangle (the screen's from its top-left).
    append(a, {"-f", "x11grab", "-framerate", F, "-draw_mouse", "1", "-video_size", size, "-i",
               display + "+" + X + "," + Y, "-vf", grabbed});
  }
  // The encoder's frame rate, which sizes its pictures' share of the rate: the drop filter's
  // output has none of its own.
  append(a, {"-an", "-r", F});
  const auto enc = encoderArgs(encoder, p.kbps, p.fps, p.bufferKbps);
  a.insert(a.end(), enc.begin(), enc.end());
  // Key frames by the clock, not by the count of pictures: on a still screen few are sent.
  append(a, {"-force_key_frames", keyFrameExpr()});
  // FLV frames each access unit with its length, so the pump sends a picture as soon as its
  // last byte is in instead of waiting for the next one to begin; the parameter sets go in
  // front of every key frame. Every captured picture is passed on as it comes: the screen
  // grabbers stamp pictures with the wall clock, and FFmpeg would drop every picture stamped
  // before the last one, for as long as the wall clock was set back (the pump times samples
  // itself and reads no stamp).
  append(a, {"-vsync", "passthrough", "-bsf:v", "dump_extra", "-flush_packets", "1", "-flvflags",
             "no_duration_filesize", "-f", "flv", "-"});
  return a;
}

std::vector<std::string> probeArgs(const std::string& encoder) {
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-f",
          "lavfi",
          "-i",
          "color=black:s=1280x720:r=30",
          "-frames:v",
          "10",
          "-pix_fmt",
          "nv12",
          "-c:v",
          encoder,
          "-f",
          "null",
          "-"};
}

std::string ffmpegPath(const std::string& exeDir, const std::string& dataDir) {
  namespace fs = std::filesystem;
  const std::string name = ffmpegExeName();
  const fs::path candidates[] = {pathOf(exeDir.empty() ? "." : exeDir) / name,
                                 pathOf(dataDir) / name};
  for (const auto& c : candidates) {
    std::error_code ec;
    const fs::file_status st = fs::status(c, ec);
    if (!ec && st.type() != fs::file_type::not_found) return textOf(c);
  }
  return name;
}

std::string ffmpegPath() {
  return ffmpegPath(exeDir(), dataDir());
}

std::string formatDuration(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  if (ms < 1000) return out + std::to_string(ms) + "ms";
  const long long h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(s);
  if (frac != 0) {
    char digits[8];
    std::snprintf(digits, sizeof digits, ".%03lld", frac);
    std::string f = digits;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "s";
}

// ---- NAL reader ----

namespace {

// Index of the 01 of the first 00 00 01 whose 01 lies in [i, end), or end. Needs i >= 2.
// Blocks of 64 bytes are tested without branches (the compiler makes vector code of it):
// single 00 and 01 bytes are common in slice data, start codes are not.
size_t findStartCodeEnd(const uint8_t* b, size_t i, size_t end) {
  for (; i + 64 <= end; i += 64) {
    const uint8_t* w = b + i;
    // Zero exactly where w[k-2], w[k-1], w[k] read 00 00 01.
    uint8_t least = 0xFF;
    for (int k = 0; k < 64; ++k) {
      least = std::min(least, static_cast<uint8_t>((w[k] ^ 1) | w[k - 1] | w[k - 2]));
    }
    if (least == 0) break;
  }
  for (; i < end; ++i) {
    if (b[i] == 1 && b[i - 1] == 0 && b[i - 2] == 0) return i;
  }
  return end;
}

}  // namespace

NalReader::NalReader(ByteReader read, size_t bufferSize)
    : read_(std::move(read)), buf_(std::max<size_t>(bufferSize, 16)) {}

bool NalReader::fill() {
  if (eof_) return false;
  if (end_ == buf_.size()) {
    if (begin_ > 0) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      scan_ -= begin_;
      end_ -= begin_;
      begin_ = 0;
    } else if (buf_.size() > kMaxAccessUnit) {
      // One unit longer than any access unit may be: the stream is broken.
      tooLong_ = true;
      eof_ = true;
      return false;
    } else {
      // One unit fills the whole buffer: make room for the rest of it.
      buf_.resize(std::min(buf_.size() * 2, kMaxAccessUnit + 8));
    }
  }
  const size_t room = buf_.size() - end_;
  const long n = read_(buf_.data() + end_, room);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  end_ += std::min(static_cast<size_t>(n), room);
  return true;
}

NalReader::Result NalReader::next(std::span<const uint8_t>& unit) {
  if (done_) return Result::end;
  if (!started_) {
    while (end_ < 4 && fill()) {
    }
    const uint8_t* b = buf_.data();
    if (end_ >= 3 && b[0] == 0 && b[1] == 0 && b[2] == 1) {
      begin_ = 3;
    } else if (end_ >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1) {
      begin_ = 4;
    } else {
      done_ = true;
      return Result::error;
    }
    started_ = true;
    scan_ = begin_;
  }
  for (;;) {
    const uint8_t* b = buf_.data();
    const size_t from = std::max(scan_, begin_ + 2);
    const size_t p = from < end_ ? findStartCodeEnd(b, from, end_) : end_;
    if (p < end_) {
      const size_t ub = begin_;
      size_t ue = p - 2;
      begin_ = p + 1;
      scan_ = begin_;
      while (ue > ub && b[ue - 1] == 0) --ue;
      if (ue == ub) continue;             // empty unit
      if ((b[ub] & 0x1f) == 6) continue;  // SEI with a start code after it
      unit = std::span<const uint8_t>(b + ub, ue - ub);
      return Result::unit;
    }
    scan_ = end_;
    if (!fill()) {
      done_ = true;
      if (tooLong_) return Result::error;
      const uint8_t* e = buf_.data();
      size_t ue = end_;
      while (ue > begin_ && e[ue - 1] == 0) --ue;
      if (ue == begin_) return Result::end;
      unit = std::span<const uint8_t>(e + begin_, ue - begin_);
      return Result::unit;
    }
  }
}

// ---- access units ----

namespace {

constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};

// Gathers the units of one access unit and hands it over with its time.
class AccessUnits {
 public:
  AccessUnits(const Clock& clock, const SampleSink& sink)
      : clock_(clock), sink_(sink), stamp_(clock.now()) {}

  // Appends a unit (delimiters and SEI are left out); false when the access unit would
  // grow past kMaxAccessUnit.
  bool add(std::span<const uint8_t> unit) {
    const int type = unit[0] & 0x1f;
    if (type == 9 || type == 6) return true;
    if (au_.size() + sizeof kStartCode + unit.size() > kMaxAccessUnit) return false;
    if (type == 1 || type == 5) picture_ = true;
    au_.insert(au_.end(), std::begin(kStartCode), std::end(kStartCode));
    au_.insert(au_.end(), unit.begin(), unit.end());
    return true;
  }

  // Hands the gathered units over as one sample when they hold a picture.
  void flush() {
    if (!picture_) {
      au_.clear();  // nothing to send; the storage is reused
      return;
    }
    // Arrival time, but never closer than one RTP tick to the previous sample: frames that
    // come in a burst get distinct times, and the times catch up with arrival after it.
    const auto t = std::max(clock_.now(), stamp_ + kMinSampleGap);
    const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(t - stamp_);
    stamp_ = t;
    const size_t size = au_.size();
    // The buffer itself becomes the sample; the next unit starts in a new one.
    Sample s = std::make_shared<const std::vector<uint8_t>>(std::move(au_));
    au_ = std::vector<uint8_t>();
    au_.reserve(size);
    picture_ = false;
    ++frames_;
    sink_(std::move(s), duration);
  }

  void discard() {
    au_.clear();
    picture_ = false;
  }

  int64_t frames() const { return frames_; }

 private:
  const Clock& clock_;
  const SampleSink& sink_;
  Clock::time_point stamp_;
  std::vector<uint8_t> au_;
  bool picture_ = false;
  int64_t frames_ = 0;
};

// The bytes read so far, of which [pos, end) are not consumed yet.
class Input {
 public:
  Input(const ByteReader& read, size_t bufferSize)
      : read_(read), buf_(std::max<size_t>(bufferSize, 16)) {}

  // Makes n bytes available from at(); false when the stream ends (or fails) first. The
  // buffer grows with the bytes that come, doubling when full, not to the n a tag's header
  // claims: a tag that says 16 MiB and ends early costs what it sent.
  bool need(size_t n) {
    while (end_ - pos_ < n) {
      if (pos_ > 0 && (buf_.size() - pos_ < n || end_ == buf_.size())) {
        std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
      }
      if (end_ == buf_.size()) buf_.resize(std::min(n, buf_.size() * 2));
      const size_t room = buf_.size() - end_;
      const long k = read_(buf_.data() + end_, room);
      if (k <= 0) return false;
      end_ += std::min(static_cast<size_t>(k), room);
    }
    return true;
  }
  const uint8_t* at() const { return buf_.data() + pos_; }
  size_t held() const { return end_ - pos_; }
  void skip(size_t n) { pos_ += n; }

 private:
  const ByteReader& read_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

uint32_t bigEndian(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

ByteReader memoryReader(std::span<const uint8_t> data) {
  return [data, pos = size_t{0}](uint8_t* buf, size_t n) mutable -> long {
    const size_t k = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return static_cast<long>(k);
  };
}

// Access units cut at delimiters in a bare Annex B stream.
std::string cutAnnexB(const ByteReader& read, size_t bufferSize, AccessUnits& aus) {
  NalReader reader(read, bufferSize);
  std::span<const uint8_t> unit;
  for (;;) {
    const NalReader::Result r = reader.next(unit);
    if (r == NalReader::Result::error) {
      aus.discard();
      // A stream that does not begin with a start code ends quietly, as the end does.
      return reader.tooLong() ? "unit too long" : "";
    }
    if (r == NalReader::Result::end) break;
    if ((unit[0] & 0x1f) == 9) {
      aus.flush();
      continue;
    }
    if (!aus.add(unit)) {
      aus.discard();
      return "access unit too long";
    }
  }
  aus.flush();
  return "";
}

// The units of one FLV video tag's body into aus; an error text when the body is malformed.
std::string tagUnits(std::span<const uint8_t> body, size_t lengthSize, AccessUnits& aus) {
  if (lengthSize == 0) {
    // No configuration record: the units stand in Annex B form.
    NalReader reader(memoryReader(body), body.size() + 16);
    std::span<const uint8_t> unit;
    NalReader::Result r;
    while ((r = reader.next(unit)) == NalReader::Result::unit) {
      if (!aus.add(unit)) return "access unit too long";
    }
    return r == NalReader::Result::error ? "tag without start code" : "";
  }
  size_t i = 0;
  while (i < body.size()) {
    if (body.size() - i < lengthSize) return "truncated unit length";
    const size_t len = bigEndian(body.data() + i, lengthSize);
    i += lengthSize;
    if (len > body.size() - i) return "unit longer than its tag";
    if (len == 0) continue;
    if (!aus.add(body.subspan(i, len))) return "access unit too long";
    i += len;
  }
  return "";
}

// Access units from FLV video tags, each handed over as soon as its tag is complete.
std::string cutFlv(Input& in, AccessUnits& aus) {
  if (!in.need(9)) return "truncated header";
  const uint32_t headerSize = bigEndian(in.at() + 5, 4);
  if (headerSize < 9 || headerSize > 1024) return "bad header";
  if (!in.need(headerSize)) return "truncated header";
  in.skip(headerSize);
  size_t lengthSize = 0;  // of the units' length fields; 0 until a configuration record
  for (;;) {
    // The previous tag's size, then the next tag's header; a stream that ends inside a tag
    // ends the cut there (the incomplete tag is never sent).
    if (!in.need(4 + 11)) return "";
    in.skip(4);
    const uint8_t* h = in.at();
    const int type = h[0] & 0x1f;
    const bool filtered = (h[0] & 0x20) != 0;
    const size_t size = bigEndian(h + 1, 3);
    if (!in.need(11 + size)) return "";
    const std::span<const uint8_t> body(in.at() + 11, size);
    // Video tags of AVC only (codec 7); a video info frame (type 5) carries no picture.
    if (type == 9 && !filtered && size >= 5 && (body[0] & 0x0f) == 7 && (body[0] >> 4) != 5) {
      const uint8_t packetType = body[1];
      const auto payload = body.subspan(5);
      if (packetType == 0) {
        // AVC configuration record: its version must be 1; it gives the length size.
        if (payload.size() < 5 || payload[0] != 1) return "bad configuration record";
        lengthSize = (payload[4] & 3u) + 1;
      } else if (packetType == 1) {
        if (std::string err = tagUnits(payload, lengthSize, aus); !err.empty()) {
          aus.discard();
          return err;
        }
        aus.flush();
      }
    }
    in.skip(11 + size);
  }
}

}  // namespace

int64_t cutAccessUnits(const ByteReader& read, const Clock& clock, const SampleSink& sink,
                       size_t bufferSize, std::string* error) {
  AccessUnits aus(clock, sink);
  Input in(read, bufferSize);
  std::string err;
  in.need(3);
  if (in.held() >= 3 && std::memcmp(in.at(), "FLV", 3) == 0) {
    err = cutFlv(in, aus);
  } else {
    // Replays the bytes already read, then reads on.
    bool replayed = false;
    ByteReader rest = [&](uint8_t* buf, size_t n) -> long {
      if (!replayed && in.held() > 0) {
        const size_t k = std::min(n, in.held());
        std::memcpy(buf, in.at(), k);
        in.skip(k);
        return static_cast<long>(k);
      }
      replayed = true;
      return read(buf, n);
    };
    err = cutAnnexB(rest, bufferSize, aus);
  }
  if (error) *error = err;
  return aus.frames();
}

// ---- the supervisor ----

namespace {

std::string trimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Waits for the exit, killing the process once the limit has passed (a hung encoder must
// not hold up its caller for ever).
int waitBounded(ChildProcess& child, std::chrono::milliseconds limit) {
  std::mutex m;
  std::condition_variable cv;
  bool exited = false;
  std::thread watchdog([&] {
    std::unique_lock l(m);
    if (!cv.wait_for(l, limit, [&] { return exited; })) child.kill();
  });
  const int status = child.wait();
  {
    std::lock_guard l(m);
    exited = true;
  }
  cv.notify_one();
  watchdog.join();
  return status;
}

// The end of an FFmpeg error text for the log: the last lines are the telling ones.
std::string excerpt(const std::string& text) {
  constexpr size_t kMax = 2000;
  if (text.size() <= kMax) return text;
  size_t from = text.size() - kMax;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return "..." + text.substr(from);
}

std::string envDisplay() {
  const char* d = std::getenv("DISPLAY");  // NOLINT(concurrency-mt-unsafe)
  return (d != nullptr && *d != 0) ? d : ":0";
}

}  // namespace

struct Video::Impl {
  Impl(Video& v, ConfigStore& c, VideoOptions o) : self(v), cfg(c), opts(std::move(o)) {
    if (!opts.start) opts.start = [](const ProcessLaunch& s) { return startProcess(s); };
    if (!opts.findFFmpeg) opts.findFFmpeg = [] { return ffmpegPath(); };
    if (!opts.screenSize) opts.screenSize = [] { return tovi::screenSize(); };
    if (opts.display.empty() && opts.os == TargetOS::linux) opts.display = envDisplay();
    clock = opts.clock != nullptr ? opts.clock : &realClock();
  }

  Video& self;
  ConfigStore& cfg;
  VideoOptions opts;
  const Clock* clock;

  std::mutex mu;
  std::condition_variable changed;  // signalled when gen moves on
  std::map<std::string, std::shared_ptr<VideoTrack>> tracks;
  std::shared_ptr<ChildProcess> cmd;
  std::shared_ptr<ChildProcess> probe;  // the encoder probe's FFmpeg while it runs
  bool shutDown = false;                // no probe starts any more
  std::string quality;
  int64_t gen = 0;
  int64_t urgentGen = -1;  // a generation for a lower rate: it starts without the start gap
  bool useGDI = false;
  ScreenArea area;   // the monitor captured; empty: the whole screen
  int rateCap = 0;   // kbit/s, 0: none
  int fullKbps = 0;  // of the last capture run, without the cap
  std::chrono::steady_clock::time_point lastStart{};  // of the latest FFmpeg start
  bool everStarted = false;  // lastStart holds one (the clock's zero may be under a gap ago)
  // Of the current generation's run: pictures since its last key frame (-1 before its first
  // picture) and when that key frame was cut; from the start of the latest run that sent one
  // to its first picture.
  int framesSinceKey = -1;
  Clock::time_point lastKeyAt{};
  std::chrono::steady_clock::duration startCost = std::chrono::milliseconds(300);
  // A restart is seamless: the run it replaces (of generation outgoingGen) goes on sending
  // until the new run's first picture, a key frame, is in; then it is killed.
  std::shared_ptr<ChildProcess> outgoing;
  int64_t outgoingGen = -1;
  // Time given to the last sample written, whichever run it came from.
  Clock::time_point lastSampleAt{};
  bool haveSample = false;

  // Takes the outgoing run out, to be killed after the lock is released.
  std::shared_ptr<ChildProcess> retireLocked() {
    outgoingGen = -1;
    return std::move(outgoing);
  }

  // Capture loop threads; a finished one is joined at the next start or at the end.
  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex loopsMu;
  std::vector<Loop> loops;

  std::vector<std::string> argsLocked(const std::string& encoder) {
    int w = 0, h = 0;
    if (useGDI && (area.w <= 0 || area.h <= 0)) std::tie(w, h) = opts.screenSize();
    fullKbps = captureRate(quality, encoder);
    return captureArgs(opts.os, quality, encoder, useGDI, w, h, opts.display, rateCap, area);
  }

  // Waits for d unless the generation moves on; true while g is still current.
  bool pause(int64_t g, std::chrono::milliseconds d) {
    if (opts.onPause) opts.onPause(d);
    std::unique_lock l(mu);
    return !changed.wait_for(l, d, [&] { return gen != g; });
  }

  void spawn(int64_t g) {
    std::vector<std::thread> finished;
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard l(loopsMu);
      for (auto it = loops.begin(); it != loops.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(it->thread));
          it = loops.erase(it);
        } else {
          ++it;
        }
      }
      loops.push_back({std::thread([this, g, done] {
                         run(g);
                         done->store(true);
                       }),
                       done});
    }
    for (auto& t : finished) t.join();
  }

  void joinAll() {
    std::vector<Loop> all;
    {
      std::lock_guard l(loopsMu);
      all.swap(loops);
    }
    for (auto& l : all) l.thread.join();
  }

  // stop, and for a restart a new capture loop: the generation it runs with is taken in
  // the same hold of mu that makes it, so no two loops ever share one.
  void newGeneration(bool start, bool seamless = true, bool urgent = false) {
    std::shared_ptr<ChildProcess> c, old;
    int64_t g = 0;
    bool run = false;
    {
      std::lock_guard l(mu);
      run = start && !tracks.empty();
      if (run && seamless && cmd && framesSinceKey >= 0) {
        // A run that sends pictures keeps sending them until the next one's first is in.
        old = std::move(outgoing);
        outgoing = std::move(cmd);
        outgoingGen = gen;
      } else {
        c = std::move(cmd);
        if (!run) old = retireLocked();
      }
      cmd.reset();
      g = ++gen;
      if (urgent) urgentGen = g;
      framesSinceKey = -1;
    }
    changed.notify_all();
    if (c) c->kill();
    if (old) old->kill();
    if (run) spawn(g);
  }

  void run(int64_t g);
};

void Video::Impl::run(int64_t g) {
  std::string encoder = self.pickEncoder();
  int failures = 0;
  for (;;) {
    std::shared_ptr<ChildProcess> child;
    std::string startError;
    {
      std::unique_lock l(mu);
      if (gen != g || tracks.empty()) return;
      // Restarts that come close together (a session joining, quality changes) make one
      // FFmpeg start: a loop waits out the gap since the last start, and one replaced in
      // the meantime never starts at all.
      // (A lower rate for a link that queues starts at once: the rate's own control spaces
      // its decisions.)
      const auto due = !everStarted || urgentGen == g ? lastStart : lastStart + opts.startGap;
      if (std::chrono::steady_clock::now() < due &&
          changed.wait_until(l, due, [&] { return gen != g; }))
        return;
      if (tracks.empty()) return;
      ProcessLaunch launch;
      launch.path = opts.findFFmpeg();
      launch.args = argsLocked(encoder);
      launch.pipeStdout = true;
      launch.captureStderr = true;
      launch.hidden = true;
      StartResult r = opts.start(launch);
      lastStart = std::chrono::steady_clock::now();
      everStarted = true;
      framesSinceKey = -1;
      if (r.child) {
        child = std::shared_ptr<ChildProcess>(std::move(r.child));
        cmd = child;
      } else {
        startError = r.error.empty() ? "start failed" : r.error;
      }
    }
    if (!child) {
      std::shared_ptr<ChildProcess> old;
      {
        std::lock_guard l(mu);
        if (gen == g) old = retireLocked();
      }
      if (old) old->kill();
      logf("ffmpeg start: %s", startError.c_str());
      if (!pause(g, opts.startRetry)) return;
      continue;
    }

    const auto started = clock->now();
    const int64_t frames =
        self.pump([&child](uint8_t* buf, size_t n) { return child->read(buf, n); }, g);
    // The output has ended or is of no use (no start code, a read error): a capture that
    // still runs would only hold the loop, so it ends here.
    child->kill();
    child->wait();
    std::shared_ptr<ChildProcess> old;
    {
      std::lock_guard l(mu);
      if (gen != g) return;  // replaced or stopped: the kill was ours, nothing to report
      // A run that ended before its first picture: the one it replaced stops too.
      old = retireLocked();
    }
    if (old) old->kill();
    const auto ran = std::chrono::round<std::chrono::milliseconds>(clock->now() - started);
    logf("ffmpeg ended after %s, %" PRId64 " frames: %s", formatDuration(ran).c_str(), frames,
         excerpt(trimSpace(child->stderrText())).c_str());

    if (frames > 0) {
      failures = 0;
    } else {
      if (failures == 1) {
        std::lock_guard l(mu);
        useGDI = true;
      }
      if (failures == 2 && encoder != "libx264") encoder = "libx264";
      ++failures;
    }
    if (!pause(g, opts.pauseUnit * std::min(failures + 1, 5))) return;
  }
}

Video::Video(ConfigStore& cfg) : Video(cfg, VideoOptions{}) {}

Video::Video(ConfigStore& cfg, VideoOptions opts)
    : impl_(std::make_unique<Impl>(*this, cfg, std::move(opts))) {}

Video::~Video() {
  stop();
  impl_->joinAll();
}

void Video::Add(const std::string& sid, std::shared_ptr<VideoTrack> track) {
  {
    std::lock_guard l(impl_->mu);
    impl_->tracks[sid] = std::move(track);
  }
  restart();
}

void Video::Remove(const std::string& sid) {
  size_t left = 0;
  {
    std::lock_guard l(impl_->mu);
    impl_->tracks.erase(sid);
    left = impl_->tracks.size();
  }
  if (left == 0) stop();
}

void Video::SetQuality(const std::string& quality) {
  bool differs = false;
  {
    std::lock_guard l(impl_->mu);
    differs = impl_->quality != quality;
    impl_->quality = quality;
  }
  if (differs) restart();
}

void Video::SetArea(const ScreenArea& area) {
  bool differs = false;
  {
    std::lock_guard l(impl_->mu);
    differs = !(impl_->area == area);
    impl_->area = area;
  }
  if (differs) restart();
}

void Video::SetRateCap(int kbps, bool seamless) {
  bool differs = false, lower = false;
  {
    std::lock_guard l(impl_->mu);
    differs = impl_->rateCap != kbps;
    lower = kbps > 0 && (impl_->rateCap == 0 || kbps < impl_->rateCap);
    impl_->rateCap = kbps;
  }
  // A lower rate is for a link that cannot carry the current one: the current run stops at
  // once, and the pause until the new run's first picture lets the queue on the path drain
  // (unless it is a small step back, which the link carries off as it goes).
  if (differs) impl_->newGeneration(true, !lower || seamless, lower);
}

int Video::fullRate() {
  std::lock_guard l(impl_->mu);
  return impl_->fullKbps;
}

std::chrono::milliseconds Video::startCost() {
  std::lock_guard l(impl_->mu);
  return std::chrono::duration_cast<std::chrono::milliseconds>(impl_->startCost);
}

bool Video::RequestKeyFrame(bool own) {
  {
    std::lock_guard l(impl_->mu);
    Impl& im = *impl_;
    // Nothing runs, or the run has sent no picture yet: its first one is a key frame.
    if (im.tracks.empty() || im.framesSinceKey < 0) return false;
    if (!own && std::chrono::steady_clock::now() - im.lastStart < im.opts.keyFrameGap) return false;
    // FFmpeg makes a key frame every kKeyFrameInterval, with the first picture after it.
    const auto nextKey = im.lastKeyAt + kKeyFrameInterval - im.clock->now();
    if (nextKey <=
        std::max<std::chrono::steady_clock::duration>(im.startCost, std::chrono::milliseconds(50)))
      return false;
  }
  restart();
  return true;
}

void Video::stop() {
  impl_->newGeneration(false);
}

void Video::shutdown() {
  std::shared_ptr<ChildProcess> p;
  {
    std::lock_guard l(impl_->mu);
    impl_->shutDown = true;
    p = impl_->probe;
  }
  if (p) p->kill();
  stop();
}

void Video::restart() {
  impl_->newGeneration(true);
}

std::string Video::pickEncoder() {
  std::string stored = impl_->cfg.locked([](Config& c) { return c.Encoder; });
  if (!stored.empty()) return stored;
  for (const char* candidate : kEncoderCandidates) {
    ProcessLaunch launch;
    launch.path = impl_->opts.findFFmpeg();
    launch.args = probeArgs(candidate);
    launch.pipeStdout = false;
    launch.captureStderr = false;
    launch.hidden = true;
    {
      std::lock_guard l(impl_->mu);
      if (impl_->shutDown) return "libx264";
    }
    StartResult r = impl_->opts.start(launch);
    if (!r.child) continue;
    std::shared_ptr<ChildProcess> child = std::move(r.child);
    bool ended = false;
    {
      std::lock_guard l(impl_->mu);
      ended = impl_->shutDown;
      impl_->probe = child;
    }
    if (ended) child->kill();
    const int status = waitBounded(*child, impl_->opts.probeLimit);
    {
      std::lock_guard l(impl_->mu);
      impl_->probe.reset();
      if (impl_->shutDown) return "libx264";  // a probe killed at quit says nothing
    }
    if (status != 0) continue;
    logf("encoder: %s", candidate);
    ConfigStore& cfg = impl_->cfg;
    cfg.locked([&](Config& c) {
      c.Encoder = candidate;
      cfg.saveLocked();
    });
    return candidate;
  }
  return "libx264";
}

std::vector<std::string> Video::args(const std::string& encoder) {
  std::lock_guard l(impl_->mu);
  return impl_->argsLocked(encoder);
}

int64_t Video::pump(const ByteReader& read, int64_t generation) {
  Impl& im = *impl_;
  std::string err;
  const int64_t frames = cutAccessUnits(
      read, *im.clock,
      [&im, generation](Sample s, std::chrono::nanoseconds d) {
        std::shared_ptr<ChildProcess> retired;
        {
          std::lock_guard l(im.mu);
          const bool current = im.gen == generation;
          if (!current && !(im.outgoing && im.outgoingGen == generation)) return;
          if (current) {
            // The new run's first picture: the run it replaces has had its time.
            if (im.outgoing) retired = im.retireLocked();
            // Key frames come with their parameter sets in front (or alone).
            const int first = s->size() > 4 ? (*s)[4] & 0x1f : 0;
            if (im.framesSinceKey < 0)
              im.startCost = std::chrono::steady_clock::now() - im.lastStart;
            if (first == 7 || first == 5) {
              im.framesSinceKey = 0;
              im.lastKeyAt = im.clock->now();
            } else {
              ++im.framesSinceKey;
            }
          }
          // Durations run from the last sample written, across runs, never under one tick.
          if (im.haveSample) {
            const auto t = std::max(im.clock->now(), im.lastSampleAt + kMinSampleGap);
            d = std::chrono::duration_cast<std::chrono::nanoseconds>(t - im.lastSampleAt);
            im.lastSampleAt = t;
          } else {
            im.lastSampleAt = im.clock->now();
            im.haveSample = true;
          }
          for (auto& entry : im.tracks) {
            try {
              entry.second->writeSample(s, d);
            } catch (...) {
              // One track's failure never keeps the sample from the others.
            }
          }
        }
        if (retired) retired->kill();
      },
      kPumpBufferSize, &err);
  if (!err.empty()) logf("ffmpeg output: %s", err.c_str());
  return frames;
}

int64_t Video::generation() {
  std::lock_guard l(impl_->mu);
  return impl_->gen;
}

bool Video::screenCopy() {
  std::lock_guard l(impl_->mu);
  return impl_->useGDI;
}

size_t Video::runningLoops() {
  std::lock_guard l(impl_->loopsMu);
  return static_cast<size_t>(
      std::count_if(impl_->loops.begin(), impl_->loops.end(),
                    [](const Impl::Loop& loop) { return !loop.done->load(); }));
}

size_t Video::trackCount() {
  std::lock_guard l(impl_->mu);
  return impl_->tracks.size();
}

}  // namespace tovi
