// WebRTC sessions with phones on GStreamer webrtcbin.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "hub.h"

namespace tovi {

class ConfigStore;
class Video;

struct SessionOptions {
  std::chrono::milliseconds gatherLimit{5000};
  std::chrono::milliseconds connectCheck{30000};
};

// Normalised DTLS fingerprint of an SDP ("sha-256 AB:CD"), or "".
std::string fingerprint(std::string_view sdp);

class Sessions : public SessionSink {
 public:
  Sessions(ConfigStore& cfg, Hub& hub, Video& video, SessionOptions opts = {});
  ~Sessions() override;

  // GStreamer and plugin checks, DTLS certificate warmed; false when unusable (logged).
  static bool initWebRTC();

  void startSession(const std::string& sid, const std::string& keyId) override;
  void answerSession(const std::string& sid, const std::string& sdp,
                     const std::string& sig) override;
  void closeSession(const std::string& sid) override;

  void dropPhoneSessions(const std::string& keyId);
  int activeCount();
  // Key ids of every session in the table.
  std::set<std::string> keyIDs();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovi
