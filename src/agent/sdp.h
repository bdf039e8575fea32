// What the agent reads from and writes into SDP texts: DTLS fingerprints, the ICE settings of
// a server list and the offer text for peers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovi {

// The media stream and the ids of its tracks, as the offer names them.
inline constexpr const char* kStreamId = "tovi";
inline constexpr const char* kTrackId = "screen";
inline constexpr const char* kSoundTrackId = "sound";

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

}  // namespace tovi
