// The H.264 screen track on a session's appsrc.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "sendgate.h"
#include "video.h"

namespace tovi {

// True when the access unit holds an IDR slice (NAL type 5).
bool hasIDR(const std::vector<uint8_t>& au);

// The H.264 track on a session's appsrc.
class H264Track final : public VideoTrack {
 public:
  explicit H264Track(GstElement* appsrc) : src_(GST_ELEMENT(gst_object_ref(appsrc))) {}
  ~H264Track() override { gst_object_unref(src_); }
  H264Track(const H264Track&) = delete;
  H264Track& operator=(const H264Track&) = delete;

  // Sends nothing for d, then nothing until the next key frame, which goes out again.
  void pauseFor(std::chrono::milliseconds d) {
    gate_.pauseUntil(std::chrono::steady_clock::now() + d);
  }
  // The run about to start ends the pause with its first picture.
  void keyEndsPause() { gate_.keyEndsPause(); }
  // Still waiting for a key frame after a pause or a full queue.
  bool waitingForKey() const { return gate_.waitingForKey(); }

  void writeSample(const Sample& au, std::chrono::nanoseconds duration) override;

 private:
  GstElement* src_;
  std::mutex mu_;
  GstClockTime next_ = GST_CLOCK_TIME_NONE;
  SendGate gate_;
};

}  // namespace tovi
