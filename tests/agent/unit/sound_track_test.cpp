// The sound track's branch against a private PulseAudio server with a null output: a tone
// played into it comes out of the branch as Opus RTP that decodes to the same tone.
#include "sound_track.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

using namespace tovi;
namespace fs = std::filesystem;

namespace {

class SoundServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    dir_ = fs::temp_directory_path() / ("tovi-pulse-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const std::string socket = (dir_ / "native").string();
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    auto r = startProcess(
        ProcessLaunch{"pulseaudio",
                      {"--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
                       "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
                       "--load=module-null-sink sink_name=tovi_null"},
                      false,
                      false,
                      true});
    if (!r.child) return;
    server_ = std::move(r.child);
    setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    for (int i = 0; i < 100 && !fs::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  static void TearDownTestSuite() {
    if (server_) {
      server_->kill();
      server_->wait();
    }
    fs::remove_all(dir_);
  }
  void SetUp() override {
    if (!server_) FAIL() << "pulseaudio did not start";
  }
  static inline fs::path dir_;
  static inline std::unique_ptr<ChildProcess> server_;
};

TEST_F(SoundServer, TheCaptureOpensOnlyWhereThereIsSound) {
  EXPECT_EQ(soundAvailable(soundCapture()), "");
  EXPECT_EQ(soundAvailable({"nosuchsrc", {}, ""}), "no nosuchsrc element");

  // Where the capture looks for the server: PULSE_SERVER, else the runtime folder's socket.
  const std::string server = std::getenv("PULSE_SERVER");
  setenv("PULSE_SERVER", ("unix:" + (dir_ / "absent").string()).c_str(), 1);
  EXPECT_EQ(soundAvailable(soundCapture()), "no sound server");
  setenv("PULSE_SERVER", "tcp:192.0.2.1:4713", 1);
  EXPECT_EQ(soundCapture().unavailable, "");  // a network server is left to the capture
  unsetenv("PULSE_SERVER");
  EXPECT_EQ(soundAvailable(soundCapture()), "no sound server");  // no pulse/native in it
  fs::create_directories(dir_ / "pulse");
  fs::create_symlink(dir_ / "native", dir_ / "pulse" / "native");
  EXPECT_EQ(soundAvailable(soundCapture()), "");
  fs::remove(dir_ / "pulse" / "native");
  std::string why;
  EXPECT_EQ(makeSoundBranch({"nosuchsrc", {}, ""}, why), nullptr);
  EXPECT_EQ(why, "no nosuchsrc element");
  setenv("PULSE_SERVER", server.c_str(), 1);
}

struct Heard {
  std::mutex mu;
  std::vector<int16_t> samples;  // mono, 48 kHz
  std::vector<uint32_t> rtpTimes;
  std::vector<int> payloadTypes;
};

TEST_F(SoundServer, AToneThePcPlaysComesOutAsOpusRtpOfTheSameTone) {
  GstElement* player = gst_parse_launch(
      "audiotestsrc is-live=true freq=440 volume=0.5 ! audio/x-raw,rate=48000,channels=2 ! "
      "pulsesink device=tovi_null",
      nullptr);
  ASSERT_NE(player, nullptr);
  ASSERT_NE(gst_element_set_state(player, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  std::string why;
  GstElement* branch = makeSoundBranch(soundCapture(), why);
  ASSERT_NE(branch, nullptr) << why;
  EXPECT_TRUE(inSoundBranch(branch));
  {
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(branch));
    GValue v = G_VALUE_INIT;
    ASSERT_EQ(gst_iterator_next(it, &v), GST_ITERATOR_OK);
    EXPECT_TRUE(inSoundBranch(g_value_get_object(&v)));  // an element inside it
    g_value_unset(&v);
    gst_iterator_free(it);
  }
  GstElement* pipe = gst_pipeline_new(nullptr);
  GstElement* rest = gst_parse_bin_from_description(
      "rtpopusdepay ! opusdec ! audioconvert ! audio/x-raw,format=S16LE,channels=1,rate=48000 ! "
      "appsink name=out sync=false",
      TRUE, nullptr);
  ASSERT_NE(rest, nullptr);
  gst_bin_add_many(GST_BIN(pipe), branch, rest, nullptr);
  ASSERT_TRUE(gst_element_link(branch, rest));
  EXPECT_FALSE(inSoundBranch(rest));

  Heard heard;
  GstPad* rtpOut = gst_element_get_static_pad(branch, "src");
  gst_pad_add_probe(
      rtpOut, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer d) {
        auto* h = static_cast<Heard*>(d);
        GstMapInfo m;
        GstBuffer* b = GST_PAD_PROBE_INFO_BUFFER(info);
        if (gst_buffer_map(b, &m, GST_MAP_READ)) {
          if (m.size >= 12) {
            std::lock_guard l(h->mu);
            h->payloadTypes.push_back(m.data[1] & 0x7F);
            h->rtpTimes.push_back(uint32_t(m.data[4]) << 24 | uint32_t(m.data[5]) << 16 |
                                  uint32_t(m.data[6]) << 8 | m.data[7]);
          }
          gst_buffer_unmap(b, &m);
        }
        return GST_PAD_PROBE_OK;
      },
      &heard, nullptr);
  gst_object_unref(rtpOut);
  GstElement* sink = gst_bin_get_by_name(GST_BIN(rest), "out");
  ASSERT_NE(gst_element_set_state(pipe, GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // 1.5 s of decoded sound.
  std::vector<int16_t> pcm;
  while (pcm.size() < 72000) {
    GstSample* s = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), 5 * GST_SECOND);
    ASSERT_NE(s, nullptr) << "no sound after " << pcm.size() << " samples";
    GstMapInfo m;
    GstBuffer* b = gst_sample_get_buffer(s);
    if (gst_buffer_map(b, &m, GST_MAP_READ)) {
      const auto* p = reinterpret_cast<const int16_t*>(m.data);
      pcm.insert(pcm.end(), p, p + m.size / 2);
      gst_buffer_unmap(b, &m);
    }
    gst_sample_unref(s);
  }
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_element_set_state(player, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipe);
  gst_object_unref(player);

  // The last second (the first half second may be the stream's start): its crossings of
  // zero give the frequency, its level shows it is the tone and not silence.
  const std::vector<int16_t> tail(pcm.end() - 48000, pcm.end());
  int crossings = 0;
  double energy = 0;
  for (size_t i = 1; i < tail.size(); ++i) {
    if ((tail[i - 1] < 0) != (tail[i] < 0)) ++crossings;
    energy += double(tail[i]) * tail[i];
  }
  const double rms = std::sqrt(energy / static_cast<double>(tail.size()));
  EXPECT_GT(rms, 2000) << "silence";
  EXPECT_NEAR(crossings / 2.0, 440, 10);

  std::lock_guard l(heard.mu);
  ASSERT_GT(heard.rtpTimes.size(), 50u);
  for (int pt : heard.payloadTypes) EXPECT_EQ(pt, kSoundPayloadType);
  // 20 ms frames: each packet's RTP time is 960 ticks of 48 kHz after the one before.
  size_t frameSteps = 0;
  for (size_t i = 1; i < heard.rtpTimes.size(); ++i)
    if (heard.rtpTimes[i] - heard.rtpTimes[i - 1] == 960) ++frameSteps;
  EXPECT_GT(frameSteps, heard.rtpTimes.size() * 9 / 10);
}

}  // namespace
