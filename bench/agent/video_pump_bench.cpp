// Access-unit pump throughput on a recorded 1080p60 stream of about 12 Mbit/s, beside a
// plain memcpy of the same bytes. The stream is encoded once at start by FFmpeg with the
// software encoder and the capture run's options.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "config.h"
#include "platform.h"
#include "video.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The encode runs once, inside the static's initialiser, and each later call returns the same
// buffer. Both benchmarks call this before their timed loop, so FFmpeg's time is not measured. If
// the start fails, the empty vector is kept for the rest of the run and no second attempt is made.
const Bytes& recording() {
  static const Bytes data = [] {
    tovi::ProcessLaunch launch;
    launch.path = "ffmpeg";
    launch.args = {"-hide_banner",
                   "-loglevel",
                   "error",
                   "-f",
                   "lavfi",
                   "-i",
                   "testsrc2=s=1920x1080:r=60",
                   "-vf",
                   "noise=alls=10:allf=t,format=nv12",
                   "-t",
                   "5"};
    const auto enc = tovi::encoderArgs("libx264", 12000, 60);
    launch.args.insert(launch.args.end(), enc.begin(), enc.end());
    // The access unit delimiters mark where each unit begins in the raw stream, and "-" sends it
    // to standard output, which the loop below collects.
    launch.args.insert(launch.args.end(),
                       {"-bsf:v", "dump_extra,h264_metadata=aud=insert", "-f", "h264", "-"});
    launch.pipeStdout = true;
    launch.captureStderr = true;
    Bytes out;
    auto r = tovi::startProcess(launch);
    if (!r.child) {
      std::fprintf(stderr, "ffmpeg: %s\n", r.error.c_str());
      return out;
    }
    uint8_t buf[65536];
    // The pipe is drained before wait(): a child blocked on a full pipe would not exit.
    for (long n; (n = r.child->read(buf, sizeof buf)) > 0;) out.insert(out.end(), buf, buf + n);
    r.child->wait();
    // The 5 has to match "-t 5" above: 7,500,000 bytes give 7.5e6 * 8 / 5 / 1e6 = 12.0 Mbit/s.
    std::fprintf(stderr, "recorded %zu bytes (%.1f Mbit/s over 5 s)\n", out.size(),
                 static_cast<double>(out.size()) * 8 / 5 / 1e6);
    return out;
  }();
  return data;
}

// Delivers the recording in pipe-sized reads, as FFmpeg's pipe would.
tovi::ByteReader pipeLike(const Bytes& data, size_t& pos) {
  // Both captures are references, so data and pos must outlive the reader.
  return [&data, &pos](uint8_t* buf, size_t n) -> long {
    // The last term falls to 0 at the end, which the caller sees as end of input. With a large
    // buffer, 150,000 bytes arrive as 65536, 65536, 18928 and then 0.
    const size_t k = std::min({n, size_t{65536}, data.size() - pos});
    std::memcpy(buf, data.data() + pos, k);
    pos += k;
    return static_cast<long>(k);
  };
}

// Adds up sizes and does nothing else, so that the loop measures the pump and not a consumer.
struct CountingTrack : tovi::VideoTrack {
  void writeSample(const tovi::Sample& au, std::chrono::nanoseconds) override {
    bytes += au->size();
  }
  size_t bytes = 0;
};

void BM_Pump(benchmark::State& state) {
  const Bytes& data = recording();
  if (data.empty()) {
    state.SkipWithError("no recording");
    return;
  }
  tovi::ConfigStore cfg(std::filesystem::temp_directory_path().string());
  tovi::VideoOptions o;
  o.start = [](const tovi::ProcessLaunch&) { return tovi::StartResult{nullptr, "bench"}; };
  o.startRetry = std::chrono::hours(1);
  tovi::Video video(cfg, o);
  auto track = std::make_shared<CountingTrack>();
  video.Add("bench", track);  // the loop cannot start FFmpeg and waits
  int64_t units = 0;
  for (auto _ : state) {
    // Each iteration replays the whole recording from 0; units sums over all of them and becomes
    // the AU/s rate.
    size_t pos = 0;
    units += video.pump(pipeLike(data, pos), video.generation());
  }
  benchmark::DoNotOptimize(track->bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
  state.counters["AU/s"] =
      benchmark::Counter(static_cast<double>(units), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Pump)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  const Bytes& data = recording();
  Bytes dst(data.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), data.data(), data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace
