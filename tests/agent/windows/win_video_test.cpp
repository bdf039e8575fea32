// The capture supervisor with the Windows capture lists (desktop duplication, then the
// GDI screen copy) against a stand-in ffmpeg.exe installed in a folder outside ASCII.
#include <fstream>
#include <mutex>
#include <sstream>

#include "log.h"
#include "video.h"
#include "win_test_util.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovi_test::waitUntil;
using Bytes = std::vector<uint8_t>;

Bytes unitsStream(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

const Bytes AUD = {0x09, 0xF0}, SPS = {0x67, 0x42, 0xC0, 0x1F}, PPS = {0x68, 0xCE, 0x3C, 0x80},
            IDR = {0x65, 0x88, 0x84}, P = {0x41, 0x9A, 0x21};

struct RecordingTrack : VideoTrack {
  void writeSample(const Sample& au, std::chrono::nanoseconds) override {
    std::lock_guard l(mu);
    got.push_back(au);
  }
  size_t count() {
    std::lock_guard l(mu);
    return got.size();
  }
  std::mutex mu;
  std::vector<Sample> got;
};

class WinVideoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tovi_test::freshFolder();
    exe = root / pathOf("Programme \xc3\xa9\xe4\xb8\xad");
    fs::create_directories(exe);
    fs::create_directories(root / "data");
    fs::copy_file(pathOf(tovi_test::besideTests("standin\\ffmpeg.exe")), exe / "ffmpeg.exe");
    setMode("empty");
    const Bytes s = unitsStream({AUD, SPS, PPS, IDR, AUD, P, AUD, P, AUD, P, AUD});
    std::ofstream(exe / "stream.h264", std::ios::binary)
        .write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
    setLogSink([this](const std::string& line) {
      std::lock_guard l(mu);
      logLines.push_back(line);
    });
    cfg = std::make_unique<ConfigStore>(textOf(root / "data"), keys);
    ASSERT_EQ(cfg->loadConfig(), "");
  }
  void TearDown() override {
    video.reset();
    setLogSink(nullptr);
    for (const auto& c : calls())
      EXPECT_FALSE(tovi_test::processAlive(std::stoul(c.pid)))
          << "outlived the supervisor: " << c.args;
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void setMode(const std::string& m) { std::ofstream(exe / "mode") << m << "\n"; }

  struct Call {
    std::string pid, args;
  };
  std::vector<Call> calls() {
    std::vector<Call> out;
    std::ifstream in(exe / "calls");
    for (std::string line; std::getline(in, line);) {
      const auto sp = line.find(' ');
      out.push_back({line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)});
    }
    return out;
  }
  size_t ended() {
    std::lock_guard l(mu);
    size_t n = 0;
    for (const auto& line : logLines) n += line.find("ffmpeg ended") != std::string::npos;
    return n;
  }

  fs::path root, exe;
  tovi_test::TextKeys keys;
  std::unique_ptr<ConfigStore> cfg;
  std::unique_ptr<Video> video;
  std::mutex mu;
  std::vector<std::string> logLines;
};

TEST_F(WinVideoTest, DesktopDuplicationFallsBackToScreenCopyThenStreams) {
  cfg->locked([](Config& c) { c.Encoder = "h264_nvenc"; });
  VideoOptions o;
  const std::string exeDir = textOf(exe), data = textOf(root / "data");
  o.findFFmpeg = [exeDir, data] { return ffmpegPath(exeDir, data); };
  o.startRetry = 10ms;
  o.pauseUnit = 10ms;
  ASSERT_EQ(o.os, TargetOS::windows);
  video = std::make_unique<Video>(*cfg, o);
  auto track = std::make_shared<RecordingTrack>();
  video->Add("s1", track);
  ASSERT_TRUE(waitUntil([&] { return ended() >= 4; }));
  setMode("stream");
  ASSERT_TRUE(waitUntil([&] { return track->count() >= 3; })) << "no pictures from the stand-in";

  const auto [w, h] = screenSize();
  const std::string size = std::to_string(w) + "x" + std::to_string(h);
  const auto runs = calls();
  ASSERT_GE(runs.size(), 5u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const std::string& a = runs[i].args;
    const bool copy = i >= 2, software = i >= 3;
    EXPECT_EQ(a.find("-f lavfi -i ddagrab=output_idx=0:framerate=60:draw_mouse=1 -vf hwdownload,"
                     "format=bgra,") != std::string::npos,
              !copy)
        << a;
    EXPECT_EQ(a.find("-f gdigrab -framerate 60 -draw_mouse 1 -offset_x 0 -offset_y 0 -video_size " +
                     size + " -i desktop -vf ") != std::string::npos,
              copy)
        << a;
    EXPECT_NE(a.find(software ? "-c:v libx264 " : "-c:v h264_nvenc "), std::string::npos) << a;
  }
  EXPECT_TRUE(video->screenCopy());
  Sample first;
  {
    std::lock_guard l(track->mu);
    first = track->got.front();
  }
  EXPECT_EQ(Bytes(first->begin(), first->end()), unitsStream({SPS, PPS, IDR}));
  video->Remove("s1");
  ASSERT_TRUE(waitUntil([&] { return video->runningLoops() == 0; }));
}

TEST_F(WinVideoTest, ProbeFindsTheFirstWorkingEncoder) {
  std::ofstream(exe / "works") << "h264_amf\nlibx264\n";
  VideoOptions o;
  const std::string exeDir = textOf(exe), data = textOf(root / "data");
  o.findFFmpeg = [exeDir, data] { return ffmpegPath(exeDir, data); };
  video = std::make_unique<Video>(*cfg, o);
  EXPECT_EQ(video->pickEncoder(), "h264_amf");
  EXPECT_EQ(cfg->locked([](Config& c) { return c.Encoder; }), "h264_amf");
}

}  // namespace
}  // namespace tovi
