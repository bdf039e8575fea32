// The PC's sound as a second, send-only track of a session: the platform's capture of
// what the PC plays -> audioconvert -> audioresample -> Opus (48 kHz stereo, 20 ms frames,
// in-band FEC) -> RTP, all inside GStreamer.
#pragma once

#include <string>

#include "platform.h"

typedef struct _GstElement GstElement;

namespace tovi {

// The most the sound takes of a link, in kbit/s.
constexpr int kSoundKbps = 64;
constexpr int kSoundPayloadType = 111;
// Name of the bin that holds the branch: errors from inside it end only the sound.
constexpr const char* kSoundBinName = "tovi-sound";

// "" when the capture opens (a sound server or device is there), else why not, one line.
std::string soundAvailable(const SoundCapture& capture);

// The branch as a bin with one "src" pad giving Opus RTP; null (and why) when an element
// is missing.
GstElement* makeSoundBranch(const SoundCapture& capture, std::string& why);

// Adds the branch to pipeline and links it to a new send-only transceiver of webrtc
// whose track belongs to stream msid. "" or why not; on failure nothing of it stays.
std::string addSoundTrack(GstElement* pipeline, GstElement* webrtc, const SoundCapture& capture,
                          const char* msid);

// True when obj is the sound bin or inside it.
bool inSoundBranch(void* gstObject);

}  // namespace tovi
