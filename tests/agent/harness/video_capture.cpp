// Drives the real screen-video supervisor with Debian's FFmpeg for end-to-end tests, without
// sessions: tracks append their samples to files.
//
//   video_capture DATADIR      (DISPLAY names the X server to capture)
//
// Commands on standard input, one per line; each is answered "ok" on standard output:
//   add SID FILE       a track that appends every sample (Annex B) to FILE
//   remove SID
//   quality Q
//   stop
//   args ENCODER COPY  prints the capture list for this display (COPY 1: screen copy), one
//                      argument per line, then "ok"
//   quit
// Log lines go to standard error.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "config.h"
#include "log.h"
#include "platform.h"
#include "video.h"

namespace {

class FileTrack : public tovi::VideoTrack {
 public:
  explicit FileTrack(const std::string& path) : f_(std::fopen(path.c_str(), "ab")) {}
  ~FileTrack() override {
    if (f_) std::fclose(f_);
  }
  void writeSample(const tovi::Sample& au, std::chrono::nanoseconds) override {
    std::lock_guard l(mu_);
    if (!f_) return;
    std::fwrite(au->data(), 1, au->size(), f_);
    std::fflush(f_);
  }

 private:
  std::mutex mu_;
  std::FILE* f_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: video_capture DATADIR\n";
    return 2;
  }
  tovi::setLogSink([](const std::string& line) {
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  });
  std::filesystem::create_directories(argv[1]);
  tovi::ConfigStore cfg(argv[1]);
  if (std::string err = cfg.loadConfig(); !err.empty()) {
    std::cerr << "config: " << err << "\n";
    return 1;
  }
  tovi::Video video(cfg);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a, b;
    in >> cmd >> a >> b;
    if (cmd == "add") {
      video.Add(a, std::make_shared<FileTrack>(b));
    } else if (cmd == "remove") {
      video.Remove(a);
    } else if (cmd == "quality") {
      video.SetQuality(a);
    } else if (cmd == "stop") {
      video.stop();
    } else if (cmd == "args") {
      const char* display = std::getenv("DISPLAY");
      const auto [w, h] = tovi::screenSize();
      for (const auto& arg :
           tovi::captureArgs(tovi::TargetOS::linux, "", a, b == "1", w, h, display ? display : ""))
        std::cout << arg << "\n";
    } else if (cmd == "quit") {
      std::cout << "ok" << std::endl;
      break;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
