// WebRTC sessions with phones on GStreamer webrtcbin.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "hub.h"
#include "platform.h"
#include "video.h"

namespace tovi {

class ConfigStore;
class Monitors;
class Video;

struct SessionOptions {
  // Longest wait for ICE candidate gathering before the offer goes out.
  std::chrono::milliseconds gatherLimit{5000};
  // After the offer: a session whose connection is not "connected" by then is closed.
  std::chrono::milliseconds connectCheck{30000};
  // Longest wait for one webrtcbin promise (create-offer, set-*-description).
  std::chrono::milliseconds promiseLimit{5000};
  // With a TURN server listed: the longest wait for relay candidates after the last host or
  // server-reflexive one (see GatherWait).
  std::chrono::milliseconds relayWait{200};
  // The monitors phones choose from (none: the whole screen, and no list to give).
  Monitors* monitors = nullptr;
};

class Sessions : public SessionSink {
 public:
  // clipboard (null: none) is shared with live sessions while the panel's switch is on.
  Sessions(ConfigStore& cfg, Hub& hub, Video& video, SessionOptions opts = {},
           ClipboardFacility* clipboard = nullptr);
  ~Sessions() override;
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // GStreamer and plugin checks, DTLS certificate warmed; false when unusable (logged).
  static bool initWebRTC();

  // Returns at once: an unknown key id is answered "denied" here; otherwise the start runs
  // on the session starter, one at a time, and a newer start cancels an older one that has
  // not sent its offer yet. The new session stands beside the live one, which ends only when
  // the new one is verified; it replaces a session that is not verified yet.
  void startSession(const std::string& sid, const std::string& keyId) override;
  // The answer goes to the newest session of sid if that one still waits for its answer.
  void answerSession(const std::string& sid, const std::string& sdp,
                     const std::string& sig) override;
  // Closes the sessions of sid that are not connected.
  void closeSession(const std::string& sid) override;

  void dropPhoneSessions(const std::string& keyId);
  // The panel's sound or clipboard switch changed: live sessions follow it.
  void settingsChanged();
  int activeCount();
  // Key ids of every session in the table.
  std::set<std::string> keyIDs();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovi
