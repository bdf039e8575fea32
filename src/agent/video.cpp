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
#include "clock.h"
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

std::vector<std::string> encoderArgs(const std::string& encoder, int kbps, int fps) {
  const std::string K = kbit(kbps), H = kbit(kbps / 2), F = std::to_string(fps);
  if (encoder == "h264_nvenc") {
    return {"-c:v",       encoder,    "-preset", "p1", "-tune",    "ull", "-zerolatency", "1",
            "-rc",        "cbr",      "-b:v",    K,    "-maxrate", K,     "-bufsize",     H,
            "-profile:v", "baseline", "-g",      F,    "-bf",      "0",   "-forced-idr",  "1"};
  }
  if (encoder == "h264_qsv") {
    return {"-c:v", encoder, "-preset",  "veryfast", "-look_ahead", "0", "-async_depth", "1",
            "-b:v", K,       "-maxrate", K,          "-bufsize",    H,   "-profile:v",   "baseline",
            "-g",   F,       "-bf",      "0"};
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

std::vector<std::string> captureArgs(TargetOS os, const std::string& quality,
                                     const std::string& encoder, bool useGDI, int screenW,
                                     int screenH, const std::string& display) {
  Preset p = presetFor(quality);
  if (encoder == "libx264" && p.kbps > 8000) p.kbps = 8000;
  const std::string F = std::to_string(p.fps);
  const std::string S =
      "scale=w=min(" + std::to_string(p.width) + "\\,iw):h=-2:flags=bicubic,format=nv12";
  const std::string size = std::to_string(screenW) + "x" + std::to_string(screenH);

  std::vector<std::string> a{"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer"};
  if (os == TargetOS::windows) {
    if (!useGDI) {
      append(a, {"-f", "lavfi", "-i", "ddagrab=output_idx=0:framerate=" + F + ":draw_mouse=1",
                 "-vf", "hwdownload,format=bgra," + S});
    } else {
      append(a, {"-f", "gdigrab", "-framerate", F, "-draw_mouse", "1", "-offset_x", "0",
                 "-offset_y", "0", "-video_size", size, "-i", "desktop", "-vf", S});
    }
  } else if (!useGDI) {
    // The whole X screen of the session's display.
    append(a, {"-f", "x11grab", "-framerate", F, "-draw_mouse", "1", "-i", display, "-vf", S});
  } else {
    // Fallback: an explicit rectangle from the top-left corner.
    append(a, {"-f", "x11grab", "-framerate", F, "-draw_mouse", "1", "-video_size", size, "-i",
               display + "+0,0", "-vf", S});
  }
  a.push_back("-an");
  auto enc = encoderArgs(encoder, p.kbps, p.fps);
  a.insert(a.end(), enc.begin(), enc.end());
  append(a, {"-bsf:v", "dump_extra,h264_metadata=aud=insert", "-flush_packets", "1", "-f", "h264",
             "-"});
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
  const fs::path candidates[] = {fs::path(exeDir.empty() ? "." : exeDir) / name,
                                 fs::path(dataDir) / name};
  for (const auto& c : candidates) {
    std::error_code ec;
    const fs::file_status st = fs::status(c, ec);
    if (!ec && st.type() != fs::file_type::not_found) return c.string();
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
    } else {
      // One unit fills the whole buffer: make room for the rest of it.
      buf_.resize(buf_.size() * 2);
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

int64_t cutAccessUnits(const ByteReader& read, const Clock& clock, const SampleSink& sink,
                       size_t bufferSize) {
  static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
  NalReader reader(read, bufferSize);
  std::vector<uint8_t> au;
  bool picture = false;
  auto lastFlush = clock.now();
  int64_t frames = 0;

  auto flush = [&] {
    if (!picture) {
      au.clear();  // nothing to send; the storage is reused
      return;
    }
    const auto now = clock.now();
    const auto duration = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastFlush);
    lastFlush = now;
    const size_t size = au.size();
    // The buffer itself becomes the sample; the next unit starts in a new one.
    Sample s = std::make_shared<const std::vector<uint8_t>>(std::move(au));
    au = std::vector<uint8_t>();
    au.reserve(size);
    sink(std::move(s), duration);
    picture = false;
    ++frames;
  };

  std::span<const uint8_t> unit;
  while (reader.next(unit) == NalReader::Result::unit) {
    const int type = unit[0] & 0x1f;
    if (type == 9) {
      flush();
      continue;
    }
    if (type == 6) continue;  // SEI never goes into a sample
    if (type == 1 || type == 5) picture = true;
    au.insert(au.end(), std::begin(kStartCode), std::end(kStartCode));
    au.insert(au.end(), unit.begin(), unit.end());
  }
  flush();
  return frames;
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
  std::string quality;
  int64_t gen = 0;
  bool useGDI = false;

  // Capture loop threads; a finished one is joined at the next start or at the end.
  struct Loop {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex loopsMu;
  std::vector<Loop> loops;

  std::vector<std::string> argsLocked(const std::string& encoder) {
    int w = 0, h = 0;
    if (useGDI) std::tie(w, h) = opts.screenSize();
    return captureArgs(opts.os, quality, encoder, useGDI, w, h, opts.display);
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

  void run(int64_t g);
};

void Video::Impl::run(int64_t g) {
  std::string encoder = self.pickEncoder();
  int failures = 0;
  for (;;) {
    std::shared_ptr<ChildProcess> child;
    std::string startError;
    {
      std::lock_guard l(mu);
      if (gen != g || tracks.empty()) return;
      ProcessLaunch launch;
      launch.path = opts.findFFmpeg();
      launch.args = argsLocked(encoder);
      launch.pipeStdout = true;
      launch.captureStderr = true;
      launch.hidden = true;
      StartResult r = opts.start(launch);
      if (r.child) {
        child = std::shared_ptr<ChildProcess>(std::move(r.child));
        cmd = child;
      } else {
        startError = r.error.empty() ? "start failed" : r.error;
      }
    }
    if (!child) {
      logf("ffmpeg start: %s", startError.c_str());
      if (!pause(g, opts.startRetry)) return;
      continue;
    }

    const auto started = clock->now();
    const int64_t frames =
        self.pump([&child](uint8_t* buf, size_t n) { return child->read(buf, n); }, g);
    child->wait();
    {
      std::lock_guard l(mu);
      if (gen != g) return;  // replaced or stopped: the kill was ours, nothing to report
    }
    const auto ran = std::chrono::round<std::chrono::milliseconds>(clock->now() - started);
    logf("ffmpeg ended after %s, %" PRId64 " frames: %s", formatDuration(ran).c_str(), frames,
         trimSpace(child->stderrText()).c_str());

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

void Video::stop() {
  std::shared_ptr<ChildProcess> c;
  {
    std::lock_guard l(impl_->mu);
    ++impl_->gen;
    c = std::move(impl_->cmd);
    impl_->cmd.reset();
  }
  impl_->changed.notify_all();
  if (c) c->kill();
}

void Video::restart() {
  stop();
  int64_t g = 0;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->tracks.empty()) return;
    g = impl_->gen;
  }
  impl_->spawn(g);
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
    StartResult r = impl_->opts.start(launch);
    if (!r.child || waitBounded(*r.child, impl_->opts.probeLimit) != 0) continue;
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
  return cutAccessUnits(read, *im.clock, [&im, generation](Sample s, std::chrono::nanoseconds d) {
    std::lock_guard l(im.mu);
    if (im.gen != generation) return;
    for (auto& entry : im.tracks) {
      try {
        entry.second->writeSample(s, d);
      } catch (...) {
        // One track's failure never keeps the sample from the others.
      }
    }
  });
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
