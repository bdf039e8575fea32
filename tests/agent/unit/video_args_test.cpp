// Command lines of the capture runs and the probe, FFmpeg lookup and the run-time text.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "platform.h"
#include "video.h"

namespace tovi {
namespace {

using List = std::vector<std::string>;

// The encoder lists written out, with K, H and F standing for the rates and frame rate.
const std::map<std::string, List> kEncoderTemplates = {
    {"h264_nvenc",
     {"-c:v",       "h264_nvenc", "-preset", "p1", "-tune",    "ull", "-zerolatency", "1",
      "-rc",        "cbr",        "-b:v",    "K",  "-maxrate", "K",   "-bufsize",     "H",
      "-profile:v", "baseline",   "-g",      "G",  "-bf",      "0",   "-forced-idr",  "1"}},
    {"h264_qsv",
     {"-c:v", "h264_qsv", "-preset",  "veryfast", "-look_ahead", "0", "-async_depth", "1",
      "-b:v", "K",        "-maxrate", "K",        "-bufsize",    "H", "-profile:v",   "baseline",
      "-g",   "G",        "-bf",      "0",        "-forced_idr", "1"}},
    {"h264_amf", {"-c:v",     "h264_amf", "-usage",     "ultralowlatency",
                  "-quality", "speed",    "-rc",        "cbr",
                  "-b:v",     "K",        "-maxrate",   "K",
                  "-bufsize", "H",        "-profile:v", "constrained_baseline",
                  "-g",       "G",        "-bf",        "0"}},
    {"libx264",
     {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "baseline",
      "-b:v", "K", "-maxrate", "K", "-bufsize", "H", "-g", "G", "-bf", "0"}},
};

// G: the encoder's own key-frame distance in pictures, a backstop to the key frames by the
// clock: twice the frame rate.
List fill(List l, const std::string& K, const std::string& H, const std::string& G) {
  for (auto& s : l) {
    if (s == "K")
      s = K;
    else if (s == "H")
      s = H;
    else if (s == "G")
      s = G;
  }
  return l;
}

List cat(std::initializer_list<List> parts) {
  List out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Drops every picture equal to the one before (each goes in twice, so that the filter's score
// of a first copy is its whole difference from its predecessor), keeping one every 0.4 s.
const std::string kDrop =
    "split[a][b];[a][b]interleave,select=isnan(prev_selected_t)+gt(scene\\,0)+"
    "gte(abs(t-prev_selected_t)\\,0.4),";
// Key frames by the clock: the first picture, then the first one a second after the last.
const List kKeys = {"-force_key_frames", "expr:isnan(prev_forced_t)+gte(abs(t-prev_forced_t),1)"};
const List kHead = {"-hide_banner", "-loglevel", "error", "-fflags", "nobuffer"};
const List kTail = {"-vsync",
                    "passthrough",
                    "-bsf:v",
                    "dump_extra",
                    "-flush_packets",
                    "1",
                    "-flvflags",
                    "no_duration_filesize",
                    "-f",
                    "flv",
                    "-"};

TEST(EncoderArgs, ListsAndRates) {
  struct Case {
    std::string encoder;
    int kbps, fps;
    std::string templ, K, H, G;
  } cases[] = {
      {"h264_nvenc", 12000, 60, "h264_nvenc", "12000k", "6000k", "120"},
      {"h264_qsv", 3000, 30, "h264_qsv", "3000k", "1500k", "60"},
      {"h264_amf", 12000, 60, "h264_amf", "12000k", "6000k", "120"},
      {"libx264", 8000, 60, "libx264", "8000k", "4000k", "120"},
      // Halves round down.
      {"libx264", 3001, 25, "libx264", "3001k", "1500k", "50"},
      // Unknown names, including near misses, get the software list and never reach FFmpeg.
      {"h264_vaapi", 12000, 60, "libx264", "12000k", "6000k", "120"},
      {"H264_NVENC", 12000, 60, "libx264", "12000k", "6000k", "120"},
      {"", 3000, 30, "libx264", "3000k", "1500k", "60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    EXPECT_EQ(encoderArgs(c.encoder, c.kbps, c.fps),
              fill(kEncoderTemplates.at(c.templ), c.K, c.H, c.G));
  }
  EXPECT_EQ(encoderArgs("h264_nvenc", 1, 1).size(), 24u);
  EXPECT_EQ(encoderArgs("h264_qsv", 1, 1).size(), 22u);
  EXPECT_EQ(encoderArgs("h264_amf", 1, 1).size(), 20u);
  EXPECT_EQ(encoderArgs("other", 1, 1).size(), 18u);
}

// Every encoder x quality x capture source, for both systems.
TEST(CaptureArgs, EveryEncoderQualityAndSource) {
  struct Quality {
    std::string name;
    std::string width, fps, keyDistance;
    int kbps;
  } qualities[] = {
      {"saver", "1280", "30", "60", 3000},
      {"hd", "1920", "60", "120", 12000},
      {"", "1920", "60", "120", 12000},
      {"ultra", "1920", "60", "120", 12000},
  };
  const std::string encoders[] = {"h264_nvenc", "h264_qsv", "h264_amf", "libx264", "h264_foo"};
  for (const auto& q : qualities) {
    for (const auto& e : encoders) {
      SCOPED_TRACE(q.name + "/" + e);
      const int kbps = (e == "libx264" && q.kbps > 8000) ? 8000 : q.kbps;
      const std::string K = std::to_string(kbps) + "k", H = std::to_string(kbps / 2) + "k";
      const std::string templ = kEncoderTemplates.count(e) ? e : "libx264";
      const List enc = fill(kEncoderTemplates.at(templ), K, H, q.keyDistance);
      const std::string S = "scale=w=min(" + q.width +
                            "\\,trunc(iw/2)*2):h=-2:flags=bicubic,format=yuv420p,format=nv12";
      const List rate = {"-an", "-r", q.fps};

      const List dda =
          cat({kHead,
               {"-f", "lavfi", "-i", "ddagrab=output_idx=0:framerate=" + q.fps + ":draw_mouse=1",
                "-vf", "hwdownload,format=bgra," + kDrop + "format=bgr24," + S},
               rate,
               enc,
               kKeys,
               kTail});
      const List gdi = cat(
          {kHead,
           {"-f", "gdigrab", "-framerate", q.fps, "-draw_mouse", "1", "-offset_x", "0", "-offset_y",
            "0", "-video_size", "2560x1440", "-i", "desktop", "-vf", kDrop + "format=bgr24," + S},
           rate,
           enc,
           kKeys,
           kTail});
      const List x11 = cat({kHead,
                            {"-f", "x11grab", "-framerate", q.fps, "-draw_mouse", "1", "-i", ":7",
                             "-vf", "scale=threads=4,format=bgr24," + kDrop + S},
                            rate,
                            enc,
                            kKeys,
                            kTail});
      const List x11copy =
          cat({kHead,
               {"-f", "x11grab", "-framerate", q.fps, "-draw_mouse", "1", "-video_size",
                "2560x1440", "-i", ":7+0,0", "-vf", "scale=threads=4,format=bgr24," + kDrop + S},
               rate,
               enc,
               kKeys,
               kTail});

      EXPECT_EQ(captureArgs(TargetOS::windows, q.name, e, false, 2560, 1440, ":7"), dda);
      EXPECT_EQ(captureArgs(TargetOS::windows, q.name, e, true, 2560, 1440, ":7"), gdi);
      EXPECT_EQ(captureArgs(TargetOS::linux, q.name, e, false, 2560, 1440, ":7"), x11);
      EXPECT_EQ(captureArgs(TargetOS::linux, q.name, e, true, 2560, 1440, ":7"), x11copy);
      EXPECT_EQ(dda.size(), 14 + enc.size() + 2 + 11);
      EXPECT_EQ(gdi.size(), 24 + enc.size() + 2 + 11);
    }
  }
}

// One monitor of a desktop: its rectangle and, for desktop duplication, its output index reach
// the grabbers; the filters and the encoder part stay as for the whole screen.
TEST(CaptureArgs, OneMonitorOfTheDesktop) {
  const std::string S =
      "scale=w=min(1920\\,trunc(iw/2)*2):h=-2:flags=bicubic,format=yuv420p,format=nv12";
  const std::string packed = kDrop + "format=bgr24," + S;
  const std::string grabbed = "scale=threads=4,format=bgr24," + kDrop + S;
  const List rest = cat({{"-an", "-r", "60"},
                         fill(kEncoderTemplates.at("libx264"), "8000k", "4000k", "120"),
                         kKeys,
                         kTail});
  struct Case {
    const char* what;
    TargetOS os;
    bool useGDI;
    ScreenArea area;
    List source;
  } cases[] = {
      {"second monitor, desktop duplication",
       TargetOS::windows,
       false,
       {1, 1920, 0, 1280, 1024},
       {"-f", "lavfi", "-i", "ddagrab=output_idx=1:framerate=60:draw_mouse=1", "-vf",
        "hwdownload,format=bgra," + packed}},
      {"second monitor, screen copy",
       TargetOS::windows,
       true,
       {1, 1920, 0, 1280, 1024},
       {"-f", "gdigrab", "-framerate", "60", "-draw_mouse", "1", "-offset_x", "1920", "-offset_y",
        "0", "-video_size", "1280x1024", "-i", "desktop", "-vf", packed}},
      {"monitor left of and above the primary",
       TargetOS::windows,
       true,
       {2, -1600, -900, 1600, 900},
       {"-f", "gdigrab", "-framerate", "60", "-draw_mouse", "1", "-offset_x", "-1600", "-offset_y",
        "-900", "-video_size", "1600x900", "-i", "desktop", "-vf", packed}},
      {"right half of an X screen",
       TargetOS::linux,
       false,
       {1, 1920, 0, 1920, 1080},
       {"-f", "x11grab", "-framerate", "60", "-draw_mouse", "1", "-video_size", "1920x1080", "-i",
        ":7+1920,0", "-vf", grabbed}},
      {"lower monitor, X fallback source",
       TargetOS::linux,
       true,
       {0, 0, 1080, 1280, 720},
       {"-f", "x11grab", "-framerate", "60", "-draw_mouse", "1", "-video_size", "1280x720", "-i",
        ":7+0,1080", "-vf", grabbed}},
      {"no rectangle: the whole screen",
       TargetOS::linux,
       false,
       {3, 5, 5, 0, 0},
       {"-f", "x11grab", "-framerate", "60", "-draw_mouse", "1", "-i", ":7", "-vf", grabbed}},
      {"no rectangle on Windows: output 0",
       TargetOS::windows,
       false,
       {3, 5, 5, 0, 700},
       {"-f", "lavfi", "-i", "ddagrab=output_idx=0:framerate=60:draw_mouse=1", "-vf",
        "hwdownload,format=bgra," + packed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(captureArgs(c.os, "hd", "libx264", c.useGDI, 2560, 1440, ":7", 0, c.area),
              cat({kHead, c.source, rest}));
  }
}

TEST(CaptureArgs, WorkedExample) {
  const List a = captureArgs(TargetOS::windows, "hd", "h264_nvenc", false, 0, 0, "");
  EXPECT_EQ(a[8], "ddagrab=output_idx=0:framerate=60:draw_mouse=1");
  EXPECT_EQ(
      a[10],
      "hwdownload,format=bgra,split[a][b];[a][b]interleave,select=isnan(prev_selected_t)+"
      "gt(scene\\,0)+gte(abs(t-prev_selected_t)\\,0.4),format=bgr24,scale=w=min(1920\\,trunc(iw/2)*"
      "2):h=-2:flags=bicubic,format=yuv420p,format=nv12");
  // One backslash before each comma inside an option's value, not two.
  EXPECT_EQ(std::count(a[10].begin(), a[10].end(), '\\'), 3);
  EXPECT_EQ(a[11], "-an");
  EXPECT_EQ(a[12], "-r");
  EXPECT_EQ(a[13], "60");
  EXPECT_EQ(a[14], "-c:v");
  EXPECT_EQ(a[15], "h264_nvenc");

  // The software encoder is capped at 8000 kbit/s; an unknown stored name keeps the full rate.
  struct Case {
    std::string quality, encoder, K, H;
  } cases[] = {
      {"hd", "libx264", "8000k", "4000k"},
      {"saver", "libx264", "3000k", "1500k"},
      {"hd", "h264_unknown", "12000k", "6000k"},
      {"hd", "h264_qsv", "12000k", "6000k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality + "/" + c.encoder);
    const List l = captureArgs(TargetOS::windows, c.quality, c.encoder, false, 0, 0, "");
    auto at = [&](const std::string& flag) {
      auto it = std::find(l.begin(), l.end(), flag);
      return it == l.end() || it + 1 == l.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(at("-b:v"), c.K);
    EXPECT_EQ(at("-maxrate"), c.K);
    EXPECT_EQ(at("-bufsize"), c.H);
    EXPECT_EQ(at("-c:v"), c.encoder == "h264_qsv" ? "h264_qsv" : "libx264");
  }
}

TEST(CaptureArgs, ALowRateCapTakesFewerAndThenSmallerPictures) {
  // Table: quality, cap (kbit/s), then the frame rate (capture, encoder, half the backstop
  // key-frame distance), the largest width asked for and the rate buffer. A run held under its
  // quality's rate has a buffer of a tenth of a second: a burst the encoder makes waits that long
  // in the link's queue. A cap at or over the quality's rate changes nothing.
  struct Case {
    std::string quality;
    int cap;
    std::string fps, width, buffer;
  } cases[] = {
      {"hd", 0, "60", "1920", "4000k"},       {"hd", 9000, "60", "1920", "4000k"},
      {"hd", 8000, "60", "1920", "4000k"},    {"hd", 4000, "60", "1920", "400k"},
      {"hd", 3999, "30", "1920", "399k"},     {"hd", 1999, "30", "1280", "199k"},
      {"hd", 999, "15", "1280", "99k"},       {"hd", 300, "15", "1280", "30k"},
      {"saver", 3000, "30", "1280", "1500k"}, {"saver", 1499, "15", "1280", "149k"},
      {"saver", 700, "15", "852", "70k"},     {"saver", 300, "10", "852", "30k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quality + " " + std::to_string(c.cap));
    const List l = captureArgs(TargetOS::linux, c.quality, "libx264", false, 0, 0, ":7", c.cap);
    auto at = [&](const std::string& flag) {
      auto it = std::find(l.begin(), l.end(), flag);
      return it == l.end() || it + 1 == l.end() ? std::string() : *(it + 1);
    };
    EXPECT_EQ(at("-framerate"), c.fps);
    EXPECT_EQ(at("-r"), c.fps);
    EXPECT_EQ(at("-g"), std::to_string(2 * std::stoi(c.fps)));
    EXPECT_EQ(at("-vf"), "scale=threads=4,format=bgr24," + kDrop + "scale=w=min(" + c.width +
                             "\\,trunc(iw/2)*2):h=-2:flags=bicubic,format=yuv420p,format=nv12");
    EXPECT_EQ(at("-bufsize"), c.buffer);
    if (c.cap > 0 && c.cap < 8000) {
      EXPECT_EQ(at("-b:v"), std::to_string(c.cap) + "k");
    }
  }
}

TEST(ProbeArgs, SixteenArguments) {
  EXPECT_EQ(probeArgs("h264_qsv"),
            (List{"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                  "color=black:s=1280x720:r=30", "-frames:v", "10", "-pix_fmt", "nv12", "-c:v",
                  "h264_qsv", "-f", "null", "-"}));
}

TEST(FormatDuration, Table) {
  using std::chrono::milliseconds;
  struct Case {
    long long ms;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {1, "1ms"},
      {250, "250ms"},
      {999, "999ms"},
      {1000, "1s"},
      {1500, "1.5s"},
      {1050, "1.05s"},
      {1001, "1.001s"},
      {62345, "1m2.345s"},
      {60000, "1m0s"},
      {3600000, "1h0m0s"},
      {3723004, "1h2m3.004s"},
      {90061000, "25h1m1s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDuration(milliseconds(c.ms)), c.text) << c.ms;
  }
}

class FFmpegPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() /
           ("video_path_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "exe");
    std::filesystem::create_directories(root / "data");
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  void touch(const std::filesystem::path& p) { std::ofstream(p) << "x"; }
  std::filesystem::path root;
};

TEST_F(FFmpegPathTest, SearchOrder) {
  const std::string name = ffmpegExeName();
  const std::string exe = (root / "exe").string(), data = (root / "data").string();
  // Nowhere: the bare name for the search path.
  EXPECT_EQ(ffmpegPath(exe, data), name);
  touch(root / "data" / name);
  EXPECT_EQ(ffmpegPath(exe, data), (root / "data" / name).string());
  // Beside the executable wins over the data folder; any kind of entry counts.
  std::filesystem::create_directories(root / "exe" / name);
  EXPECT_EQ(ffmpegPath(exe, data), (root / "exe" / name).string());
}

TEST(VideoArgs, ReadsQualityAndSourceOfTheSupervisor) {
  ConfigStore cfg(std::filesystem::temp_directory_path().string());
  VideoOptions o;
  o.os = TargetOS::windows;
  int sizeCalls = 0;
  o.screenSize = [&] {
    ++sizeCalls;
    return std::pair{1366, 768};
  };
  Video v(cfg, o);
  EXPECT_EQ(v.args("libx264"), captureArgs(TargetOS::windows, "", "libx264", false, 0, 0, ""));
  v.SetQuality("saver");  // no track: only the generation moves on
  EXPECT_EQ(v.args("libx264"), captureArgs(TargetOS::windows, "saver", "libx264", false, 0, 0, ""));
  EXPECT_EQ(sizeCalls, 0);
}

TEST(VideoArgs, CapturesTheAreaItWasGiven) {
  ConfigStore cfg(std::filesystem::temp_directory_path().string());
  VideoOptions o;
  o.os = TargetOS::linux;
  o.display = ":3";
  o.screenSize = [] { return std::pair{3840, 1080}; };
  Video v(cfg, o);
  const ScreenArea right{1, 1920, 0, 1920, 1080};
  v.SetArea(right);
  EXPECT_EQ(v.args("libx264"),
            captureArgs(TargetOS::linux, "", "libx264", false, 0, 0, ":3", 0, right));
  EXPECT_NE(v.args("libx264"), captureArgs(TargetOS::linux, "", "libx264", false, 0, 0, ":3"));
  v.SetArea({});
  EXPECT_EQ(v.args("libx264"), captureArgs(TargetOS::linux, "", "libx264", false, 0, 0, ":3"));
}

}  // namespace
}  // namespace tovi
