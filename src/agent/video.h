// Screen video: FFmpeg lookup, encoder probe, command lines, supervisor and pump.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tovi {

class ConfigStore;
class ChildProcess;
class Clock;
struct ProcessLaunch;
struct StartResult;

// One access unit: 4-byte start codes, AUD and SEI left out. Never changed once handed over.
using Sample = std::shared_ptr<const std::vector<uint8_t>>;

// A session's H.264 track (implemented by the session side on its appsrc).
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  virtual void writeSample(const Sample& au, std::chrono::nanoseconds duration) = 0;
};

enum class TargetOS { windows, linux };

// The OS this build runs on.
TargetOS hostOS();

// Candidate encoders in probing order.
inline constexpr const char* kEncoderCandidates[] = {"h264_nvenc", "h264_qsv", "h264_amf",
                                                     "libx264"};

// Longest time between two pictures sent while the screen shows no change: the phone tells a
// still screen from a stalled link by them.
inline constexpr std::chrono::milliseconds kStillPictureGap{400};
// Time between key frames (whole seconds): the first picture at or after it since the last one
// is a key frame, however few pictures a still screen sends.
inline constexpr std::chrono::seconds kKeyFrameInterval{1};

// Encoder part of the argument list; bufferKbps is the rate buffer (H), 0 for half a second
// of kbps.
std::vector<std::string> encoderArgs(const std::string& encoder, int kbps, int fps,
                                     int bufferKbps = 0);
// Bit rate (kbit/s) of a capture run: the quality's rate, at most 8000 for libx264, at most
// rateCap when that is above 0.
int captureRate(const std::string& quality, const std::string& encoder, int rateCap = 0);
// Pictures per second of a capture run: the quality's, fewer when rateCap is far under its
// rate. FFmpeg makes a key frame every second's worth of them.
int captureFps(const std::string& quality, const std::string& encoder, int rateCap = 0);
// The part of the desktop a capture run takes: one monitor, by its index in the system's list
// and its rectangle in desktop pixels. An empty rectangle (w or h 0) takes the whole screen
// (on Windows, output 0 or the primary screen).
struct ScreenArea {
  int index = 0;
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const ScreenArea&) const = default;
};
// The whole capture argument list for an OS. display is the X display (Linux only).
std::vector<std::string> captureArgs(TargetOS os, const std::string& quality,
                                     const std::string& encoder, bool useGDI, int screenW,
                                     int screenH, const std::string& display, int rateCap = 0,
                                     const ScreenArea& area = {});
// The 16 arguments of the probe that tries one encoder on ten black frames.
std::vector<std::string> probeArgs(const std::string& encoder);
// Where FFmpeg is: beside the executable, in the data folder, else the bare name.
// An empty exeDir stands for the current directory.
std::string ffmpegPath(const std::string& exeDir, const std::string& dataDir);
// The same with the folders of this process.
std::string ffmpegPath();
// Duration as the run log writes it: 250ms, 1m2.345s, 0s.
std::string formatDuration(std::chrono::milliseconds d);

// ---- FFmpeg's output: framing, Annex B reading and access-unit cutting ----

// Reads up to n bytes into buf: the count, 0 at the end, -1 on error.
using ByteReader = std::function<long(uint8_t* buf, size_t n)>;

inline constexpr size_t kPumpBufferSize = 1048576;
// Longest access unit (and longest NAL unit) the pump takes; a longer one is a stream error.
inline constexpr size_t kMaxAccessUnit = size_t{16} << 20;
// Least distance between two samples' times: one tick of the 90 kHz RTP clock, rounded up,
// so no two pictures ever share an RTP timestamp.
inline constexpr std::chrono::nanoseconds kMinSampleGap{11112};

// Splits an H.264 Annex B byte stream into NAL units. The stream must begin with a
// start code (00 00 01 or 00 00 00 01), else the first call reports an error. Units come
// without their start code and without the zero bytes in front of the next start code;
// an SEI unit followed by another start code is skipped; at the end of the stream (or a
// read error) the last pending unit comes out, then the end. A unit longer than
// kMaxAccessUnit is an error.
class NalReader {
 public:
  enum class Result { unit, end, error };
  explicit NalReader(ByteReader read, size_t bufferSize = kPumpBufferSize);
  // On Result::unit, `unit` views the unit's bytes (never empty) until the next call.
  Result next(std::span<const uint8_t>& unit);
  // The error was a unit longer than kMaxAccessUnit.
  bool tooLong() const { return tooLong_; }

 private:
  bool fill();

  ByteReader read_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;  // first byte of the pending unit
  size_t scan_ = 0;   // where the search for the next start code goes on
  size_t end_ = 0;    // bytes held
  bool started_ = false;
  bool eof_ = false;
  bool done_ = false;
  bool tooLong_ = false;
};

// Receives each cut access unit that holds a picture, with its duration.
using SampleSink = std::function<void(Sample, std::chrono::nanoseconds)>;

// Reads FFmpeg's output to its end and hands over one sample per access unit with a
// picture; returns how many it cut. Two framings are understood, told apart by the first
// bytes:
//  - FLV (what the capture command lines ask for): each video tag is one access unit, cut
//    as soon as its last byte has arrived; NAL units come length-prefixed once an AVC
//    configuration record has been seen, else as Annex B inside the tag;
//  - a bare Annex B stream: access units are cut at delimiters (so each waits for the next
//    one's delimiter) and at the end of the stream.
// Samples never hold delimiters or SEI. Each sample's time is its arrival, but at least
// kMinSampleGap after the previous one; durations run from sample to sample, the first from
// the call. A malformed stream or an access unit over kMaxAccessUnit ends the cut; `error`
// (when given) then says why, and is left empty at a plain end.
int64_t cutAccessUnits(const ByteReader& read, const Clock& clock, const SampleSink& sink,
                       size_t bufferSize = kPumpBufferSize, std::string* error = nullptr);

// ---- the supervisor ----

struct VideoOptions {
  using Starter = std::function<StartResult(const ProcessLaunch&)>;
  // Starts a child process (the platform's startProcess when empty).
  Starter start;
  // Finds the FFmpeg program before every start (ffmpegPath() when empty).
  std::function<std::string()> findFFmpeg;
  // Screen size for the screen-copy source (the platform's screenSize when empty).
  std::function<std::pair<int, int>()> screenSize;
  // X display captured on Linux (DISPLAY of the environment when empty).
  std::string display;
  // Pause before a new try after a failed start.
  std::chrono::milliseconds startRetry{3000};
  // Least time between two FFmpeg starts; restarts within it are merged into one start.
  std::chrono::milliseconds startGap{500};
  // Unit of the pause after a run: (failures + 1) units, at most 5.
  std::chrono::milliseconds pauseUnit{1000};
  // A probe still running after this long is killed and counts as failed.
  std::chrono::milliseconds probeLimit{30000};
  // Least time from an FFmpeg start to a restart asked for by RequestKeyFrame: a run that
  // young has just sent its first picture, a key frame, or is about to.
  std::chrono::milliseconds keyFrameGap{1000};
  // Told the length of every pause before it starts (tests follow the retry sequence).
  std::function<void(std::chrono::milliseconds)> onPause;
  // Time source for sample durations and run times (the real clock when null).
  const Clock* clock = nullptr;
  TargetOS os = hostOS();
};

class Video {
 public:
  explicit Video(ConfigStore& cfg);
  Video(ConfigStore& cfg, VideoOptions opts);
  // Stops the capture and waits for every capture loop to end.
  ~Video();
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;

  void Add(const std::string& sid, std::shared_ptr<VideoTrack> track);
  void Remove(const std::string& sid);
  void SetQuality(const std::string& quality);
  // The part of the desktop to capture; a change restarts the capture.
  void SetArea(const ScreenArea& area);
  // Caps the encoder's bit rate for a slow link (kbit/s; 0 lifts the cap). A change restarts
  // the capture (seamlessly when the rate goes up or `seamless` asks for it, at once when it
  // goes down, and then without waiting out the start gap); the quality stays as the phone
  // chose it.
  void SetRateCap(int kbps, bool seamless = false);
  // The bit rate the current quality and encoder ask for, without the cap (0 before the first
  // capture run).
  int fullRate();
  // A phone lost pictures and asks for a key frame. FFmpeg cannot be asked for one while it
  // runs, but the first picture of a run is one: the capture restarts, unless the run started
  // less than keyFrameGap ago or its next regular key frame (kKeyFrameInterval after the last)
  // comes sooner than a restart's first picture would (the last run's start-up, at least
  // 50 ms). True when it restarted. `own`: the agent's own request, to end a pause of its own
  // (not a phone's, which may come in a storm): the least time since the last start does not
  // apply.
  bool RequestKeyFrame(bool own = false);
  // How long the latest run took from its start to its first picture (300 ms before any).
  std::chrono::milliseconds startCost();
  void stop();
  // The agent is quitting: stop(), and end an encoder probe that is running (its FFmpeg
  // would otherwise outlive the agent where the system does not end it) and any later one.
  void shutdown();
  // A new capture run. Seamless while the current run sends pictures: that run goes on
  // sending until the new run's first picture (a key frame) is in, so a rate or quality change
  // costs no time without pictures, only FFmpeg's start-up before it takes effect.
  void restart();

  // Encoder name: stored one, else the first working candidate (stored), else "libx264".
  std::string pickEncoder();

  // Capture argument list for an encoder with the current quality and source.
  std::vector<std::string> args(const std::string& encoder);
  // Cuts one FFmpeg run's output and writes each access unit to the tracks while the
  // generation is current; returns the count of access units with a picture.
  int64_t pump(const ByteReader& read, int64_t generation);

  // Observers for tests and diagnostics.
  int64_t generation();
  bool screenCopy();
  size_t trackCount();
  // Capture loops that have not ended yet.
  size_t runningLoops();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovi
