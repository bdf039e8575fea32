// What the video's packets tell the phone (header extensions), and the phone's own estimate
// of what the link carries: RTCP REMB (receiver estimated maximum
// bitrate, an application-layer payload-specific feedback message), which a phone works out
// from when each packet left (the abs-send-time header extension) against when it arrived,
// and sends as soon as it sees a queue building, long before its next receiver report.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tovi {

// The RTP header extension that stamps each packet with when it left.
inline constexpr const char* kAbsSendTimeUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time";
// Its id in our offers (a one-byte header extension: 1..14).
inline constexpr int kAbsSendTimeId = 3;

// The RTP header extension that tells the phone how long it may hold a picture back before it
// shows it (to smooth out arrival jitter), and its id in our offers.
inline constexpr const char* kPlayoutDelayUri =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
inline constexpr int kPlayoutDelayId = 4;

// Its value: the least and the most delay, in 10 ms units of 12 bits each (a delay past what
// they hold reads as the most they do). Both zero: show each picture as soon as it is decoded.
std::array<uint8_t, 3> playoutDelay(int minMs, int maxMs);

// The extension's value for a time (any clock that only goes forward): seconds in 6.18
// fixed point, the low 24 bits (it wraps every 64 s).
uint32_t absSendTime(uint64_t nanoseconds);

struct Remb {
  uint64_t bitsPerSecond = 0;   // a larger number than 64 bits hold reads as the most they do
  std::vector<uint32_t> ssrcs;  // the streams it is about
};

// The FCI of a payload-specific feedback message of format 15: nullopt unless it is a
// whole REMB ("REMB", the count of streams, exponent and mantissa, that many SSRCs).
std::optional<Remb> parseRemb(const uint8_t* fci, size_t len);

}  // namespace tovi
