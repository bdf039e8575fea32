// Screen video: FFmpeg lookup, encoder probe, command lines, supervisor and pump.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovi {

class ConfigStore;
class ChildProcess;

// One access unit: 4-byte start codes, AUD and SEI left out. Never changed once handed over.
using Sample = std::shared_ptr<const std::vector<uint8_t>>;

// A session's H.264 track (implemented by the session side on its appsrc).
class VideoTrack {
 public:
  virtual ~VideoTrack() = default;
  virtual void writeSample(const Sample& au, std::chrono::nanoseconds duration) = 0;
};

enum class TargetOS { windows, linux };

// Encoder part of the argument list.
std::vector<std::string> encoderArgs(const std::string& encoder, int kbps, int fps);
// The whole capture argument list for an OS.
std::vector<std::string> captureArgs(TargetOS os, const std::string& quality,
                                     const std::string& encoder, bool useGDI, int screenW,
                                     int screenH, const std::string& display);
// Where FFmpeg is: beside the executable, in the data folder, else the bare name.
std::string ffmpegPath(const std::string& exeDir, const std::string& dataDir);
// Duration as the run log writes it: 250ms, 1m2.345s, 0s.
std::string formatDuration(std::chrono::milliseconds d);

class Video {
 public:
  explicit Video(ConfigStore& cfg);
  ~Video();
  Video(const Video&) = delete;
  Video& operator=(const Video&) = delete;

  void Add(const std::string& sid, std::shared_ptr<VideoTrack> track);
  void Remove(const std::string& sid);
  void SetQuality(const std::string& quality);
  void stop();
  void restart();

  // Encoder name: stored one, else the first working candidate (stored), else "libx264".
  std::string pickEncoder();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovi
