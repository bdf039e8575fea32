// The capture supervisor and the encoder probe, run against a stand-in FFmpeg script.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "fake_clock.h"
#include "log.h"
#include "platform.h"
#include "video.h"
#include "wait_until.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tovi_test::waitUntil;
using Bytes = std::vector<uint8_t>;

// Stands in for FFmpeg: records "pid args" per start; a probe (its seventh argument is the
// black test picture) succeeds for the encoders listed in `works`; a capture run follows
// `mode`: fail with a message, stream the fixture and stay (the Nth start only once the
// file goN exists, when gated), or stream it and exit.
constexpr const char* kScript = R"SH(#!/bin/sh
d="$(dirname "$0")"
echo "$$ $*" >> "$d/calls"
if [ "$7" = "color=black:s=1280x720:r=30" ]; then
  grep -qx -- "${13}" "$d/hangs" 2>/dev/null && exec sleep 3600
  grep -qx -- "${13}" "$d/works" 2>/dev/null && exit 0
  exit 1
fi
case "$(cat "$d/mode")" in
  empty) echo "  cannot open display  " >&2; exit 1 ;;
  stream) cat "$d/stream.h264"; exec sleep 3600 ;;
  gated) n=$(wc -l < "$d/calls"); while [ ! -e "$d/go$n" ]; do sleep 0.01; done
         cat "$d/stream.h264"; exec sleep 3600 ;;
  once) cat "$d/stream.h264"; echo "done" >&2; exit 0 ;;
  garbage) yes | head -c 200000; exec sleep 3600 ;;
  chatty) head -c 100000 /dev/zero | tr '\0' e >&2; echo " last words" >&2; exit 1 ;;
esac
exit 2
)SH";

// Puts the four-byte start code 0, 0, 0, 1 ahead of each unit and joins them in order. The tests
// use it both to build the script's output and to state the expected sample: {SPS, PPS, IDR} gives
// 8 + 8 + 7 = 23 bytes.
Bytes unitsStream(std::initializer_list<Bytes> units) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The low five bits of a unit's first byte hold its H.264 type: 0x09 gives 9 (delimiter), 0x67
// gives 7, 0x68 gives 8, 0x65 gives 5 (key picture) and 0x41 gives 1 (other picture). The bytes
// after it are just enough to look like a unit; nothing here decodes them.
const Bytes AUD = {0x09, 0xF0}, SPS = {0x67, 0x42, 0xC0, 0x1F}, PPS = {0x68, 0xCE, 0x3C, 0x80},
            IDR = {0x65, 0x88, 0x84}, P = {0x41, 0x9A, 0x21};

// Keeps the samples in arrival order, so a test can check how many pictures a session got, which
// one came first after a restart, and whether two sessions got the same object. The mutex is there
// because samples arrive while the test thread polls count().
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

// Reads the process state from Linux's /proc. A killed process that nobody has waited for yet
// still has an entry there, in state Z, and counts as dead here.
bool alive(const std::string& pid) {
  std::ifstream st("/proc/" + pid + "/stat");
  if (!st) return false;
  std::string line;
  std::getline(st, line);
  // The command name stands in parentheses and may itself contain spaces or a closing one, so the
  // search runs from the end. In "42 (sh) S 1" the last ')' is at 6 and the state letter at 8, two
  // further on.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

// Gives a test its own directory: exe holds the script with its control files (mode, stream.h264,
// works, hangs, goN) and the calls it records, data holds the configuration. A test sets the
// control files and options first, then calls makeVideo and watches the calls, log lines, pauses
// and samples.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name keeps the directories of different tests apart, also when they run at the
    // same time as separate processes.
    root = fs::temp_directory_path() /
           (std::string("video_sup_") + info->name() + "_" +
            std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    // Leftovers of an aborted run would spoil the test: the script appends to calls, so old lines
    // would be counted as new starts, and an old goN file would open its gate too early.
    fs::remove_all(root);
    fs::create_directories(root / "exe");
    fs::create_directories(root / "data");
    script = root / "exe" / ffmpegExeName();
    // The temporary stream closes at the end of the statement, so the whole script is on disk
    // before it is made executable and started.
    std::ofstream(script) << kScript;
    fs::permissions(script, fs::perms::owner_all);
    setMode("empty");
    // A key frame and three more pictures. While the script stays running the tests see three
    // samples, as nothing follows the last delimiter to show that it is complete; when the script
    // exits, the fourth picture comes out too. Hence the counts of 3 in "stream" mode and 4 in
    // "once" mode.
    const Bytes s = unitsStream({AUD, SPS, PPS, IDR, AUD, P, AUD, P, AUD, P, AUD});
    std::ofstream(root / "exe" / "stream.h264", std::ios::binary)
        .write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
    // The sink may be called from a capture thread, so it shares logMu with the readers below. The
    // line end is dropped so that a whole-line regex can match.
    setLogSink([this](const std::string& line) {
      std::lock_guard l(logMu);
      logLines.push_back(line.back() == '\n' ? line.substr(0, line.size() - 1) : line);
    });
    cfg = std::make_unique<ConfigStore>((root / "data").string());
    // loadConfig reports by text, and an empty one means success. On a failure here the test body
    // does not run.
    ASSERT_EQ(cfg->loadConfig(), "");
  }
  // The order matters. The supervisor goes first because its loops use the log sink and the pause
  // callback, which point into this fixture. The process check then does not wait, so destroying
  // the supervisor must already have ended its children, and it reads the calls file before the
  // directory is removed.
  void TearDown() override {
    video.reset();
    setLogSink(nullptr);
    // No stand-in outlives its supervisor.
    for (const auto& c : calls()) EXPECT_FALSE(alive(c.pid)) << c.args;
    fs::remove_all(root);
  }

  // Short times keep the tests quick, and the odd screen size and display name can be recognised
  // in the recorded arguments. A test changes single fields before handing the options to
  // makeVideo.
  VideoOptions options() {
    VideoOptions o;
    const std::string exe = (root / "exe").string(), data = (root / "data").string();
    // The paths are captured by value because the callback is used long after this function has
    // returned.
    o.findFFmpeg = [exe, data] { return ffmpegPath(exe, data); };
    o.screenSize = [] { return std::pair{1024, 768}; };
    o.display = ":77";
    o.os = TargetOS::linux;
    o.startRetry = 10ms;
    // Pauses are counted in this unit, so a recorded 20ms means two units. It equals startRetry;
    // the tests tell the two apart by whether the pauses grow.
    o.pauseUnit = 10ms;
    o.startGap = 0ms;
    // Records the length asked for, not the time that really passed, so the expected pauses can be
    // compared exactly even on a slow machine.
    o.onPause = [this](std::chrono::milliseconds d) {
      std::lock_guard l(logMu);
      pauses.push_back(d);
    };
    return o;
  }
  void makeVideo(VideoOptions o) { video = std::make_unique<Video>(*cfg, std::move(o)); }

  // The script reads the mode when it starts, so a change affects later starts and leaves a
  // running one as it is.
  void setMode(const std::string& m) { std::ofstream(root / "exe" / "mode") << m << "\n"; }
  // Changes the configuration in memory. With a name stored, the supervisor does not probe, so the
  // calls file holds capture runs alone and its indexes can be used as run numbers.
  void storeEncoder(const std::string& e) {
    cfg->locked([&](Config& c) { c.Encoder = e; });
  }

  struct Call {
    std::string pid, args;
  };
  // Reads the file afresh, one entry per start in the order of the starts; before the first start
  // there is no file and the list is empty. The script ends with exec when it stays, so the
  // recorded pid is also that of the sleep that replaces it.
  std::vector<Call> calls() {
    std::vector<Call> out;
    std::ifstream in(root / "exe" / "calls");
    std::string line;
    while (std::getline(in, line)) {
      const auto sp = line.find(' ');
      out.push_back({line.substr(0, sp), sp == std::string::npos ? "" : line.substr(sp + 1)});
    }
    return out;
  }
  // Returns the matching lines from the searched text onwards. Whatever the logger writes ahead of
  // it is cut off, so the tests can match the rest exactly.
  std::vector<std::string> logsMatching(const std::string& prefix) {
    std::lock_guard l(logMu);
    std::vector<std::string> out;
    for (const auto& line : logLines) {
      const auto at = line.find(prefix);
      if (at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }
  std::vector<std::chrono::milliseconds> pausesSoFar() {
    std::lock_guard l(logMu);
    return pauses;
  }

  fs::path root, script;
  // Members are destroyed in reverse order, so video would go before cfg, which it uses, but after
  // logMu, logLines and pauses, which its callbacks use. The reset in TearDown is what ends it
  // before those three.
  std::unique_ptr<ConfigStore> cfg;
  std::unique_ptr<Video> video;
  std::mutex logMu;
  std::vector<std::string> logLines;
  std::vector<std::chrono::milliseconds> pauses;
};

// SetUp left the mode at "empty", so no run gives a picture. Two such runs switch the capture
// method and a third switches the encoder, seen in the arguments of the runs that follow.
TEST_F(SupervisorTest, RunsWithoutPicturesFallBackToScreenCopyThenSoftwareEncoder) {
  storeEncoder("h264_nvenc");
  makeVideo(options());
  video->Add("s1", std::make_shared<RecordingTrack>());
  ASSERT_TRUE(waitUntil([&] { return logsMatching("ffmpeg ended").size() >= 6; }));
  video->Remove("s1");
  // With the loop over, the lists of calls and pauses no longer change while they are compared.
  ASSERT_TRUE(waitUntil([&] { return video->runningLoops() == 0; }));

  const auto runs = calls();
  ASSERT_GE(runs.size(), 6u);
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const std::string& a = runs[i].args;
    // Counting from 0, runs 0 and 1 use the first capture method with the stored encoder, run 2
    // uses the screen copy with the same encoder, and runs 3 to 5 use the screen copy with
    // libx264.
    const bool copy = i >= 2, software = i >= 3;
    EXPECT_EQ(a.find("-video_size 1024x768 -i :77+0,0 ") != std::string::npos, copy) << a;
    // The space after ":77" matters: without it the pattern would also match the ":77+0,0" of the
    // screen copy.
    EXPECT_EQ(a.find("-draw_mouse 1 -i :77 ") != std::string::npos, !copy) << a;
    EXPECT_NE(a.find(software ? "-c:v libx264 " : "-c:v h264_nvenc "), std::string::npos) << a;
  }
  const auto ended = logsMatching("ffmpeg ended");
  // The script writes its message with blanks around it, so the match also shows that the error
  // text is trimmed. The time may be in milliseconds or seconds, depending on the machine.
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(std::regex_match(
        ended[i],
        std::regex(R"(ffmpeg ended after (\d+ms|\d+(\.\d+)?s), 0 frames: cannot open display)")))
        << ended[i];
  }
  const auto p = pausesSoFar();
  ASSERT_GE(p.size(), 6u);
  // After the nth run without pictures the pause is n + 1 units, at most five: 2, 3, 4, 5, 5, 5
  // units of 10ms.
  EXPECT_EQ(std::vector(p.begin(), p.begin() + 6),
            (std::vector<std::chrono::milliseconds>{20ms, 30ms, 40ms, 50ms, 50ms, 50ms}));
  EXPECT_TRUE(video->screenCopy());
  // The fallback to libx264 holds for the running loop and is not written over the stored name,
  // which is why the loop started below asks for h264_nvenc again.
  EXPECT_EQ(cfg->locked([](Config& c) { return c.Encoder; }), "h264_nvenc");

  // A later loop keeps the screen copy but asks for the stored encoder again.
  const size_t before = calls().size();
  video->Add("s2", std::make_shared<RecordingTrack>());
  ASSERT_TRUE(waitUntil([&] { return calls().size() > before; }));
  video->Remove("s2");
  const auto again = calls()[before].args;
  EXPECT_NE(again.find("-c:v h264_nvenc "), std::string::npos) << again;
  EXPECT_NE(again.find("-i :77+0,0 "), std::string::npos) << again;
}

// The script exits after its output, so each run ends by itself with four pictures. A run that
// gave pictures is no reason to fall back, and the pause stays at one unit instead of growing.
TEST_F(SupervisorTest, RunWithPicturesIsLoggedAndStartsAgainAfterOneUnit) {
  storeEncoder("libx264");
  setMode("once");
  makeVideo(options());
  auto track = std::make_shared<RecordingTrack>();
  video->Add("s1", track);
  ASSERT_TRUE(waitUntil([&] { return logsMatching("ffmpeg ended").size() >= 3; }));
  video->Remove("s1");
  const auto ended = logsMatching("ffmpeg ended");
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_match(ended[i], std::regex(R"(ffmpeg ended after \S+, 4 frames: done)")))
        << ended[i];
  }
  const auto p = pausesSoFar();
  EXPECT_EQ(std::vector(p.begin(), p.begin() + 3),
            (std::vector<std::chrono::milliseconds>{10ms, 10ms, 10ms}));
  // Three ended runs with four pictures each make at least 12; a fourth run may have begun before
  // Remove.
  EXPECT_GE(track->count(), 12u);
  // The delimiter is not part of the sample, while the parameter sets travel in one sample with
  // the key picture.
  EXPECT_EQ(*track->got[0], unitsStream({SPS, PPS, IDR}));
  EXPECT_FALSE(video->screenCopy());
  // libx264 at "hd" is capped.
  EXPECT_NE(calls()[0].args.find("-b:v 8000k -maxrate 8000k -bufsize 4000k"), std::string::npos);
}

TEST_F(SupervisorTest, SessionsJoiningAndLeaving) {
  storeEncoder("libx264");
  setMode("stream");
  makeVideo(options());
  auto a = std::make_shared<RecordingTrack>();
  auto b = std::make_shared<RecordingTrack>();

  video->Add("a", a);
  ASSERT_TRUE(waitUntil([&] { return a->count() == 3; }));
  ASSERT_EQ(calls().size(), 1u);
  const std::string first = calls()[0].pid;
  EXPECT_TRUE(alive(first));

  // The second session restarts the capture: the first process is killed, the second feeds both.
  video->Add("b", b);
  // The second run's three samples go to both sessions: b has 3, and a has 3 from the first run
  // plus these 3.
  ASSERT_TRUE(waitUntil([&] { return b->count() == 3 && a->count() == 6; }));
  ASSERT_EQ(calls().size(), 2u);
  const std::string second = calls()[1].pid;
  EXPECT_TRUE(waitUntil([&] { return !alive(first); }));
  // Compares the pointers, not the bytes: both tracks must hold the very same sample, so that it
  // is not copied for each session.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(a->got[3 + i].get(), b->got[i].get());

  // One of two leaving changes nothing.
  video->Remove("a");
  // That nothing happens cannot be waited for, so the test gives an unwanted restart some time to
  // show up.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(alive(second));
  EXPECT_EQ(calls().size(), 2u);

  // A quality change restarts at the saver preset.
  video->SetQuality("saver");
  ASSERT_TRUE(waitUntil([&] { return calls().size() == 3; }));
  const auto saver = calls()[2];
  EXPECT_NE(saver.args.find("-framerate 30 "), std::string::npos) << saver.args;
  EXPECT_NE(saver.args.find("scale=w=min(1280\\,trunc(iw/2)*2)"), std::string::npos) << saver.args;
  EXPECT_NE(saver.args.find("-b:v 3000k "), std::string::npos) << saver.args;
  EXPECT_TRUE(waitUntil([&] { return !alive(second); }));
  // The new run must have delivered before the same quality is set again; otherwise the next check
  // could count a start that belongs to the first change.
  ASSERT_TRUE(waitUntil([&] { return b->count() == 6; }));
  // The same quality again only stores it.
  video->SetQuality("saver");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls().size(), 3u);

  // The last one leaving kills the process; the killed run is not logged.
  video->Remove("b");
  EXPECT_TRUE(waitUntil([&] { return !alive(saver.pid); }));
  EXPECT_TRUE(waitUntil([&] { return video->runningLoops() == 0; }));
  EXPECT_TRUE(logsMatching("ffmpeg ended").empty());
  EXPECT_EQ(b->count(), 6u);
}

TEST_F(SupervisorTest, AnotherMonitorRestartsTheCaptureOnItsRectangle) {
  storeEncoder("libx264");
  setMode("stream");
  makeVideo(options());
  auto t = std::make_shared<RecordingTrack>();
  video->Add("s", t);
  ASSERT_TRUE(waitUntil([&] { return t->count() == 3; }));
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_NE(calls()[0].args.find("-i :77 "), std::string::npos) << calls()[0].args;

  // The last four numbers are the rectangle, and they come back in the arguments: the size as
  // 1280x1024 and the corner as ":77+1920,0". Before this call the capture names the display
  // without a rectangle.
  video->SetArea({1, 1920, 0, 1280, 1024});
  ASSERT_TRUE(waitUntil([&] { return calls().size() == 2; }));
  EXPECT_NE(calls()[1].args.find("-video_size 1280x1024 -i :77+1920,0 "), std::string::npos)
      << calls()[1].args;
  ASSERT_TRUE(waitUntil([&] { return t->count() == 6; }));
  // The same monitor again changes nothing.
  video->SetArea({1, 1920, 0, 1280, 1024});
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls().size(), 2u);
  video->Remove("s");
  EXPECT_TRUE(waitUntil([&] { return video->runningLoops() == 0; }));
}

// There is one track per sid. The replaced one stays at its 3 samples and gets nothing from the
// second run, while the new one starts with a whole run of its own.
TEST_F(SupervisorTest, AddWithTheSameSidReplacesTheTrackAndRestarts) {
  storeEncoder("libx264");
  setMode("stream");
  makeVideo(options());
  auto old = std::make_shared<RecordingTrack>();
  auto fresh = std::make_shared<RecordingTrack>();
  video->Add("s", old);
  ASSERT_TRUE(waitUntil([&] { return old->count() == 3; }));
  video->Add("s", fresh);
  ASSERT_TRUE(waitUntil([&] { return fresh->count() == 3; }));
  EXPECT_EQ(calls().size(), 2u);
  EXPECT_EQ(video->trackCount(), 1u);
  EXPECT_EQ(old->count(), 3u);
  video->Remove("s");
  EXPECT_TRUE(waitUntil([&] { return video->runningLoops() == 0; }));
}

TEST_F(SupervisorTest, StopDuringAPauseEndsTheLoopWithoutAStart) {
  storeEncoder("libx264");
  auto o = options();
  // An hour cannot pass within the test, so the loop can end in time only if stop wakes it from
  // its pause.
  o.pauseUnit = std::chrono::hours(1);
  makeVideo(o);
  video->Add("s1", std::make_shared<RecordingTrack>());
  ASSERT_TRUE(waitUntil([&] { return !pausesSoFar().empty(); }));
  video->stop();
  EXPECT_TRUE(waitUntil([&] { return video->runningLoops() == 0; }));
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(video->trackCount(), 1u);  // stop leaves the tracks; a later start would use them
}

// A program that cannot be started says nothing about the encoder or the capture method, so
// neither is changed. The pause stays at startRetry, 10ms, where runs without pictures would give
// 20ms, 30ms and so on.
TEST_F(SupervisorTest, StartFailureRetriesWithoutFallback) {
  storeEncoder("h264_qsv");
  auto o = options();
  const std::string missing = (root / "nowhere" / "ffmpeg").string();
  o.findFFmpeg = [missing] { return missing; };
  makeVideo(o);
  video->Add("s1", std::make_shared<RecordingTrack>());
  ASSERT_TRUE(waitUntil([&] { return logsMatching("ffmpeg start: ").size() >= 4; }));
  video->Remove("s1");
  EXPECT_TRUE(waitUntil([&] { return video->runningLoops() == 0; }));
  for (const auto& line : logsMatching("ffmpeg start: ")) {
    EXPECT_NE(line.find(missing), std::string::npos) << line;
  }
  const auto p = pausesSoFar();
  ASSERT_GE(p.size(), 4u);
  for (auto d : p) EXPECT_EQ(d, 10ms);
  EXPECT_FALSE(video->screenCopy());
  EXPECT_TRUE(logsMatching("ffmpeg ended").empty());
}

// The generation counts changes of the settings even when no loop is there to act on them. The
// first "hd" moves it, the second is the same text and does not.
TEST_F(SupervisorTest, QualityWithoutTracksOnlyMovesTheGeneration) {
  makeVideo(options());
  const int64_t g = video->generation();
  video->SetQuality("hd");
  EXPECT_EQ(video->generation(), g + 1);
  video->SetQuality("hd");  // same text: nothing
  EXPECT_EQ(video->generation(), g + 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(video->runningLoops(), 0u);
  EXPECT_TRUE(calls().empty());
}

TEST_F(SupervisorTest, UselessOutputEndsTheRunAndFallsBack) {
  // 200 KB without a start code, and the stand-in stays: the run must still end.
  storeEncoder("libx264");
  setMode("garbage");
  makeVideo(options());
  video->Add("s1", std::make_shared<RecordingTrack>());
  ASSERT_TRUE(waitUntil([&] { return logsMatching("ffmpeg ended").size() >= 2; }));
  const auto runs = calls();
  ASSERT_GE(runs.size(), 2u);
  // The script would sleep for an hour after its output, so its end shows that the supervisor
  // killed it.
  EXPECT_TRUE(waitUntil([&] { return !alive(runs[0].pid); }));
  EXPECT_TRUE(std::regex_match(logsMatching("ffmpeg ended")[0],
                               std::regex(R"(ffmpeg ended after \S+, 0 frames: )")))
      << logsMatching("ffmpeg ended")[0];
  const auto p = pausesSoFar();
  ASSERT_GE(p.size(), 2u);
  // The same growing pauses as for a run that fails at once: what counts is that no picture came.
  // The script wrote no error text, so the log line above ends after the colon.
  EXPECT_EQ(p[0], 20ms);
  EXPECT_EQ(p[1], 30ms);
  EXPECT_TRUE(waitUntil([&] { return video->screenCopy(); }));
  video->Remove("s1");
}

TEST_F(SupervisorTest, KeyFrameRequestRestartsTheCaptureUnlessOneIsNear) {
  // FFmpeg makes a key frame a second after the last one, however many pictures came between
  // (a still screen sends few): what counts is the time since the last key frame.
  struct Case {
    const char* what;
    int picturesAfterKey;  // the run's output: a key frame, then this many pictures
    // How far the fake clock is moved after the pictures have arrived. With a key frame due after
    // one second, 970ms leaves 30ms to wait and 20ms leaves 980ms.
    std::chrono::milliseconds sinceKey;
    // The least time between a start and a restart on request. At 3600s it holds back a session's
    // request, but not the agent's own; a key frame that is near holds back both.
    std::chrono::milliseconds gap;
    bool restarts;
    bool own = false;  // the agent's own request, to end a pause
  };
  for (const Case c : {Case{"the next key frame is almost a second away", 3, 20ms, 0ms, true},
                       Case{"the next key frame is 30 ms away", 3, 970ms, 0ms, false},
                       Case{"many pictures since the key frame, but only a tenth of a second", 58,
                            100ms, 0ms, true},
                       Case{"a still screen: few pictures, but the next key frame is 30 ms away", 1,
                            970ms, 0ms, false},
                       Case{"the run has only just started", 3, 20ms, 3600s, false},
                       Case{"the run has only just started, and the agent's pause ends", 3, 20ms,
                            3600s, true, true},
                       Case{"the agent's pause ends, the next key frame 30 ms away", 3, 970ms,
                            3600s, false, true}}) {
    SCOPED_TRACE(c.what);
    std::vector<Bytes> units = {AUD, SPS, PPS, IDR};
    for (int i = 0; i < c.picturesAfterKey; ++i) {
      units.push_back(AUD);
      units.push_back(P);
    }
    // The last delimiter is cut only once the next start code is in.
    units.push_back(AUD);
    units.push_back(AUD);
    Bytes stream;
    for (const auto& u : units) {
      const Bytes one = unitsStream({u});
      stream.insert(stream.end(), one.begin(), one.end());
    }
    std::ofstream(root / "exe" / "stream.h264", std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size()));
    // Each case counts its starts from zero. TearDown therefore sees the processes of the last
    // case alone.
    fs::remove(root / "exe" / "calls");
    storeEncoder("libx264");
    setMode("stream");
    tovi_test::FakeClock clock;
    VideoOptions o = options();
    o.keyFrameGap = c.gap;
    // Time stands still unless the test advances it, so a slow machine cannot push a case over its
    // limit.
    o.clock = &clock;
    makeVideo(o);
    auto track = std::make_shared<RecordingTrack>();
    // Before any picture the first one to come is a key frame anyway.
    EXPECT_FALSE(video->RequestKeyFrame());
    video->Add("s1", track);
    // The key frame is a sample too: 3 pictures after it make 4. Unlike with the fixture's stream,
    // the last one arrives while the script stays, thanks to the second delimiter.
    const size_t pictures = static_cast<size_t>(c.picturesAfterKey) + 1;
    ASSERT_TRUE(waitUntil([&] { return track->count() == pictures; }));
    clock.advance(c.sinceKey);
    EXPECT_EQ(video->RequestKeyFrame(c.own), c.restarts);
    if (c.restarts) {
      // A second request before the new run's first picture changes nothing.
      EXPECT_FALSE(video->RequestKeyFrame(c.own));
      ASSERT_TRUE(waitUntil([&] { return track->count() > pictures; }));
      EXPECT_EQ(*track->got[pictures], unitsStream({SPS, PPS, IDR}));
      EXPECT_EQ(calls().size(), 2u);
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(calls().size(), 1u);
    }
    // The supervisor holds a pointer to this round's clock, so it must be gone before the clock
    // leaves its scope.
    video.reset();
  }
}

// In "gated" mode the Nth start gives no output until goN exists. That lets the test hold a new
// run before its first picture and look at the old one meanwhile.
TEST_F(SupervisorTest, ARestartIsSeamlessTheOldRunSendsUntilTheNewRunsFirstPicture) {
  storeEncoder("libx264");
  setMode("gated");
  makeVideo(options());
  auto track = std::make_shared<RecordingTrack>();
  std::ofstream(root / "exe" / "go1");
  video->Add("s1", track);
  ASSERT_TRUE(waitUntil([&] { return track->count() == 3; }));
  const auto pid = [&](size_t i) { return calls()[i].pid; };

  // A lower rate: the link cannot carry the current one, which stops at once.
  video->SetRateCap(2000);
  ASSERT_TRUE(waitUntil([&] { return calls().size() == 2; }));
  // go2 does not exist yet, so the old run's end cannot have waited for a picture of the new one.
  EXPECT_TRUE(waitUntil([&] { return !alive(pid(0)); }));
  std::ofstream(root / "exe" / "go2");
  ASSERT_TRUE(waitUntil([&] { return track->count() == 6; }));
  EXPECT_NE(calls()[1].args.find("-b:v 2000k"), std::string::npos);

  // A higher rate: the new run has no picture yet, so the old one still runs.
  video->SetRateCap(3000);
  ASSERT_TRUE(waitUntil([&] { return calls().size() == 3; }));
  // The start of the third run is recorded but its gate is closed, so this is the middle of the
  // hand-over: the second run is alive and no new sample has come.
  EXPECT_TRUE(alive(pid(1)));
  EXPECT_EQ(track->count(), 6u);
  std::ofstream(root / "exe" / "go3");
  ASSERT_TRUE(waitUntil([&] { return track->count() >= 7; }));
  // Index 6 is the first sample after the two runs of three. It must be the new run's key frame,
  // with nothing of the old run in between.
  EXPECT_EQ(*track->got[6], unitsStream({SPS, PPS, IDR}));
  EXPECT_TRUE(waitUntil([&] { return !alive(pid(1)); }));

  // A small step back, asked for seamlessly: as a higher rate, the old run still runs until
  // the new one's first picture.
  const size_t before = track->count();
  video->SetRateCap(2600, true);
  ASSERT_TRUE(waitUntil([&] { return calls().size() == 4; }));
  EXPECT_NE(calls()[3].args.find("-b:v 2600k"), std::string::npos);
  EXPECT_TRUE(alive(pid(2)));
  EXPECT_EQ(track->count(), before);
  std::ofstream(root / "exe" / "go4");
  ASSERT_TRUE(waitUntil([&] { return track->count() > before; }));
  EXPECT_EQ(*track->got[before], unitsStream({SPS, PPS, IDR}));
  EXPECT_TRUE(waitUntil([&] { return !alive(pid(2)); }));

  // Stopped during a hand-over (a quality switch): neither run outlives it.
  video->SetQuality("saver");
  ASSERT_TRUE(waitUntil([&] { return calls().size() == 5; }));
  EXPECT_TRUE(alive(pid(3)));
  video->Remove("s1");
  for (const auto& c : calls()) EXPECT_TRUE(waitUntil([&] { return !alive(c.pid); })) << c.args;
}

// The script writes 100,000 letters and then its last words. The log line keeps the end of the
// text, where the reason for a failure usually stands, and drops the beginning.
TEST_F(SupervisorTest, ErrorTextInTheLogIsCapped) {
  storeEncoder("libx264");
  setMode("chatty");
  makeVideo(options());
  video->Add("s1", std::make_shared<RecordingTrack>());
  ASSERT_TRUE(waitUntil([&] { return !logsMatching("ffmpeg ended").empty(); }));
  video->Remove("s1");
  const std::string line = logsMatching("ffmpeg ended")[0];
  EXPECT_LT(line.size(), 2100u);
  EXPECT_EQ(line.substr(line.size() - 14), "eee last words") << line.substr(0, 80);
}

TEST_F(SupervisorTest, RestartsCloseTogetherAreMerged) {
  storeEncoder("libx264");
  setMode("stream");
  auto o = options();
  o.startGap = 200ms;
  // Counts the starts as the supervisor makes them. The calls file lags behind, since the script
  // has to run before it writes its line.
  std::atomic<int> starts{0};
  o.start = [&](const ProcessLaunch& l) {
    ++starts;
    return startProcess(l);
  };
  makeVideo(o);
  auto track = std::make_shared<RecordingTrack>();
  video->Add("s1", track);
  ASSERT_TRUE(waitUntil([&] { return calls().size() == 1; }));
  // A flood of quality changes, one every 10 ms for 300 ms: each asks for a restart.
  for (int i = 0; i < 30; ++i) {
    // The last round has i = 29, which is odd, so the final request is "hd". The newest run must
    // show 60 frames, or the last request was lost in the merging.
    video->SetQuality(i % 2 ? "hd" : "saver");
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(250ms);  // longer than the gap: the last request has started
  EXPECT_GE(starts.load(), 2);
  // About 550ms pass in all. With a gap of 200ms that allows starts near 0, 200 and 400ms, three
  // in all; the bound leaves one more for a slow machine.
  EXPECT_LE(starts.load(), 4);  // at most one start per gap, not one per request
  ASSERT_TRUE(waitUntil([&] { return calls().size() >= 2; }));
  const auto runs = calls();
  EXPECT_NE(runs.back().args.find("-framerate 60 "), std::string::npos) << runs.back().args;
  EXPECT_TRUE(waitUntil([&] { return track->count() >= 3; }));
  video->Remove("s1");
  // The start callback refers to a local counter, while the supervisor lives until TearDown. The
  // loop must be over before this function returns.
  EXPECT_TRUE(waitUntil([&] { return video->runningLoops() == 0; }));
}

TEST_F(SupervisorTest, ALowerRateStartsWithoutWaitingOutTheGap) {
  // A link that queues: every moment of the old rate adds to the queue, and the rate's own
  // control spaces its decisions. (The gap is longer than any machine has been up: the first
  // start has no earlier one to wait for, whatever the clock read at boot.)
  storeEncoder("libx264");
  setMode("stream");
  auto o = options();
  // Ten years: a second start that waited out the gap would not come, so the starts below prove
  // that a lower rate skips it.
  o.startGap = std::chrono::hours(24 * 365 * 10);
  makeVideo(o);
  auto track = std::make_shared<RecordingTrack>();
  video->Add("s1", track);
  ASSERT_TRUE(waitUntil([&] { return calls().size() == 1; }));
  // The first cap counts as a lower rate as well: without one, libx264 runs at 8000k.
  video->SetRateCap(3000);
  ASSERT_TRUE(waitUntil([&] { return calls().size() == 2; }));
  EXPECT_NE(calls().back().args.find("-b:v 3000k"), std::string::npos) << calls().back().args;
  video->SetRateCap(2000, true);  // a step back, seamless: one more, at once too
  ASSERT_TRUE(waitUntil([&] { return calls().size() == 3; }));
  video->Remove("s1");
  EXPECT_TRUE(waitUntil([&] { return video->runningLoops() == 0; }));
}

// A capture that never ends by itself and only records whether it was killed.
struct CaptureState {
  std::mutex mu;
  std::condition_variable cv;
  bool killed = false;
};
// Needs no real process, which makes hundreds of restarts cheap. The killed flag stays set, so a
// read or wait that begins after the kill returns at once instead of blocking.
struct FakeCapture : ChildProcess {
  explicit FakeCapture(std::shared_ptr<CaptureState> s) : st(std::move(s)) {}
  long read(uint8_t*, size_t) override {
    std::unique_lock l(st->mu);
    st->cv.wait(l, [&] { return st->killed; });
    // Zero means the end of the output, as after a real kill; the reading loop would otherwise not
    // finish.
    return 0;
  }
  void kill() override {
    std::lock_guard l(st->mu);
    st->killed = true;
    // One thread may sit in read and another in wait, so both have to be woken.
    st->cv.notify_all();
  }
  int wait() override {
    std::unique_lock l(st->mu);
    st->cv.wait(l, [&] { return st->killed; });
    return -1;
  }
  std::string stderrText() override { return ""; }
  std::shared_ptr<CaptureState> st;
};

// Two threads ask for a restart at the same moment, 200 times over, to hit the moments when one
// start overtakes another. A capture that was started but lost from the supervisor's books would
// stay unkilled and show up in the count.
TEST_F(SupervisorTest, ConcurrentRestartsLeaveNoCaptureAfterStop) {
  storeEncoder("libx264");
  auto o = options();
  std::mutex m;
  std::vector<std::shared_ptr<CaptureState>> started;
  o.start = [&](const ProcessLaunch&) {
    auto st = std::make_shared<CaptureState>();
    {
      std::lock_guard l(m);
      started.push_back(st);
    }
    return StartResult{std::make_unique<FakeCapture>(st), ""};
  };
  makeVideo(o);
  video->Add("s1", std::make_shared<RecordingTrack>());
  for (int round = 0; round < 200; ++round) {
    std::thread a([&] { video->restart(); });
    std::thread b([&] { video->restart(); });
    a.join();
    b.join();
  }
  video->stop();
  // Starts can still happen while a loop runs, so the list is final only now. It also lets the
  // local list and mutex go out of scope without a callback still using them.
  ASSERT_TRUE(waitUntil([&] { return video->runningLoops() == 0; }));
  std::lock_guard l(m);
  int running = 0;
  for (const auto& st : started) {
    std::lock_guard cl(st->mu);
    if (!st->killed) ++running;
  }
  EXPECT_EQ(running, 0) << "of " << started.size() << " starts";
}

// ---- the encoder probe ----

TEST_F(SupervisorTest, ProbeStoredNameWithoutAnyStart) {
  storeEncoder("h264_qsv");
  auto o = options();
  int starts = 0;
  o.start = [&](const ProcessLaunch&) {
    ++starts;
    return StartResult{nullptr, "unexpected"};
  };
  makeVideo(o);
  // There is no works file, so a probe of h264_qsv would fail. That the name comes back shows that
  // a stored one is taken as it is.
  EXPECT_EQ(video->pickEncoder(), "h264_qsv");
  EXPECT_EQ(starts, 0);
}

TEST_F(SupervisorTest, ProbeWithoutFFmpegGivesSoftwareAndStoresNothing) {
  auto o = options();
  const std::string missing = (root / "nowhere" / "ffmpeg").string();
  o.findFFmpeg = [missing] { return missing; };
  std::vector<std::string> tried;
  o.start = [&](const ProcessLaunch& s) {
    // Counted from 0, argument 12 is the encoder's name, the same one the script reads as its
    // thirteenth argument.
    tried.push_back(s.args.at(12));
    EXPECT_FALSE(s.pipeStdout);
    EXPECT_FALSE(s.captureStderr);
    EXPECT_TRUE(s.hidden);
    return startProcess(s);
  };
  makeVideo(o);
  EXPECT_EQ(video->pickEncoder(), "libx264");
  EXPECT_EQ(video->pickEncoder(), "libx264");  // probes again
  const std::vector<std::string> order = {"h264_nvenc", "h264_qsv", "h264_amf", "libx264"};
  std::vector<std::string> twice = order;
  twice.insert(twice.end(), order.begin(), order.end());
  EXPECT_EQ(tried, twice);
  // libx264 is returned here as a last resort and not as a result, so it is not stored. The second
  // call goes through the same four candidates again, and a program installed later can still be
  // found.
  EXPECT_EQ(cfg->locked([](Config& c) { return c.Encoder; }), "");
  EXPECT_TRUE(logsMatching("encoder: ").empty());
}

TEST_F(SupervisorTest, ProbeStoresTheFirstWorkingCandidate) {
  // libx264 is listed as well, though it comes later in the order: the probe must stop at
  // h264_amf, after three starts.
  std::ofstream(root / "exe" / "works") << "h264_amf\nlibx264\n";
  makeVideo(options());
  EXPECT_EQ(video->pickEncoder(), "h264_amf");
  const auto probes = calls();
  ASSERT_EQ(probes.size(), 3u);
  const char* order[] = {"h264_nvenc", "h264_qsv", "h264_amf"};
  for (size_t i = 0; i < 3; ++i) {
    // The whole argument line is compared because the script depends on the positions: the test
    // picture is its seventh argument and the encoder its thirteenth.
    EXPECT_EQ(probes[i].args, std::string("-hide_banner -loglevel error -f lavfi -i "
                                          "color=black:s=1280x720:r=30 -frames:v 10 -pix_fmt "
                                          "nv12 -c:v ") +
                                  order[i] + " -f null -");
  }
  EXPECT_EQ(logsMatching("encoder: "), std::vector<std::string>{"encoder: h264_amf"});
  // Reads the file itself: the choice must be on disk, so that it outlasts the process, and not
  // just in memory.
  std::ifstream in(root / "data" / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("\"encoder\": \"h264_amf\""), std::string::npos) << text.str();
  // Remembered from now on.
  EXPECT_EQ(video->pickEncoder(), "h264_amf");
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(SupervisorTest, HungProbeIsKilledAndTheNextCandidateTried) {
  std::ofstream(root / "exe" / "hangs") << "h264_nvenc\n";
  std::ofstream(root / "exe" / "works") << "h264_qsv\n";
  auto o = options();
  // The limit applies to one probe at a time. It ends the hung one soon, but must leave the next
  // one time to start a shell, search both lists and exit.
  o.probeLimit = 400ms;
  makeVideo(o);
  EXPECT_EQ(video->pickEncoder(), "h264_qsv");
  const auto probes = calls();
  ASSERT_EQ(probes.size(), 2u);
  EXPECT_TRUE(waitUntil([&] { return !alive(probes[0].pid); }));
}

TEST_F(SupervisorTest, QuitEndsARunningProbeAndStartsNoOther) {
  // A probe that hangs with no limit in sight: the agent quits while it runs.
  std::ofstream(root / "exe" / "hangs") << "h264_nvenc\n";
  std::ofstream(root / "exe" / "works") << "h264_qsv\n";
  auto o = options();
  // The limit is out of reach, so the probe can end in time only through shutdown.
  o.probeLimit = std::chrono::hours(1);
  makeVideo(o);
  std::string picked;
  std::thread probing([&] { picked = video->pickEncoder(); });
  ASSERT_TRUE(waitUntil([&] { return calls().size() == 1; }));
  video->shutdown();
  // The join comes before picked is read, since the other thread writes it.
  probing.join();
  EXPECT_EQ(picked, "libx264");
  const auto probes = calls();
  ASSERT_EQ(probes.size(), 1u);  // no later candidate was tried
  EXPECT_TRUE(waitUntil([&] { return !alive(probes[0].pid); }));
  // A probe cut short says nothing about the encoders, so the libx264 it returned is not stored,
  // and a later start of the agent can probe afresh.
  EXPECT_EQ(cfg->locked([](Config& c) { return c.Encoder; }), "");
  EXPECT_TRUE(logsMatching("encoder: ").empty());
  // Nothing is probed after the quit.
  EXPECT_EQ(video->pickEncoder(), "libx264");
  EXPECT_EQ(calls().size(), 1u);
}

}  // namespace
}  // namespace tovi
