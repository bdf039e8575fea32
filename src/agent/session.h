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

// How long an offer waits for its ICE candidates: until gathering is complete, at most
// `limit`. A TURN server that does not answer keeps gathering busy for seconds, so with a TURN
// server listed, relay candidates are waited for only `relayWait` after the last host or
// server-reflexive candidate, or as long as the first server-reflexive one took if that was
// longer (an allocation takes about a round trip more than a binding).
class GatherWait {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  GatherWait(time_point start, std::chrono::milliseconds limit, std::chrono::milliseconds relayWait,
             bool turnListed);
  // A local candidate came: its SDP text ("candidate:1 1 UDP 2015363327 10.0.0.2 5000 typ
  // host"), at `at`.
  void candidate(std::string_view text, time_point at);
  // Gathering is complete.
  void complete() { complete_ = true; }
  // When the wait ends, as far as is known now.
  time_point deadline() const;
  // A TURN server is listed and no relay candidate came.
  bool relayMissing() const { return turnListed_ && !relay_; }

 private:
  time_point start_;
  std::chrono::milliseconds limit_, relayWait_;
  bool turnListed_;
  bool complete_ = false, other_ = false, srflx_ = false, relay_ = false;
  time_point lastOther_{}, firstSrflx_{};
};

// Longest SDP text read for fingerprints; a real answer is a few KB.
constexpr size_t kMaxSdpBytes = 64 * 1024;

// Normalised DTLS fingerprint of an SDP ("sha-256 AB:CD") from its first whole
// "a=fingerprint:" line (attribute name in any letter case), or "" when there is none or the
// text is longer than kMaxSdpBytes.
std::string fingerprint(std::string_view sdp);

// The one fingerprint a phone's answer may carry, normalised as above: every whole
// "a=fingerprint:" line (session or media level) must be well formed, name sha-256 and carry
// the same value. "" otherwise, for no such line, or for a text over kMaxSdpBytes.
std::string answerFingerprint(std::string_view sdp);

// "AB:CD:..." : SHA-256 over the DER of the first certificate in a PEM text, upper-case hex
// pairs joined by ':'; "" when the text holds no certificate.
std::string certFingerprint(std::string_view pem);

// Mouse buttons held after sending records, starting from held (press flags 0x2 left,
// 0x8 right, 0x20 middle); and the records that release every button in held.
uint32_t heldButtons(uint32_t held, const std::vector<rawInput>& sent);
std::vector<rawInput> releaseButtons(uint32_t held);

// webrtcbin's ICE settings made from an RTCIceServer JSON list: the first STUN url as
// "stun://host:port" (webrtcbin takes only one) and every TURN url as
// "turn[s]://USER:PASS@host:port?query" with USER and PASS percent-escaped.
struct IceSettings {
  std::string stun;
  std::vector<std::string> turn;
};
IceSettings iceSettings(std::string_view serversJson);

// The offer text for peers: the video track named ("a=msid:tovi screen" in the video section
// and "a=msid-semantic:WMS *" at session level), and the phone's estimates of the link asked
// for ("a=rtcp-fb:<pt> goog-remb" for each of the video's payload types); each only when
// missing.
std::string offerForPeers(std::string_view sdp);

// True when the access unit holds an IDR slice (NAL type 5).
bool hasIDR(const std::vector<uint8_t>& au);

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
