// What a session's RTP statistics say about the link, the phone's estimates (REMB) and the
// header extensions every video packet carries.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "ratecontrol.h"

namespace tovi {

// The phone's estimates of what the link carries (REMB), written on the RTP session's thread
// as they come and read at each look.
struct Estimates {
  std::mutex mu;
  uint64_t count = 0;
  double kbps = -1;
};

// Pad probe on the payloader's output: stamps every packet with when it left and with the
// playout delay.
GstPadProbeReturn onPayloaded(GstPad*, GstPadProbeInfo* info, gpointer);

// What the sender's RTP statistics say about the link: our counters, the phone's latest
// receiver report and its latest estimate. False when the session has no sending source yet.
bool readLink(GstElement* webrtc, bool& tuned, const std::shared_ptr<Estimates>& estimates,
              LinkSample& out);

}  // namespace tovi
