#include "h264_track.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>

namespace tovi {

namespace {

// Bytes waiting in a session's appsrc beyond which pictures are dropped until the next key
// frame: about half a second of the fastest stream.
constexpr guint64 kSendQueueBound = 512 * 1024;

}  // namespace

bool hasIDR(const std::vector<uint8_t>& au) {
  const size_t n = au.size();
  for (size_t i = 0; i + 3 < n; ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if ((au[i + 3] & 0x1f) == 5) return true;
      i += 2;
    }
  }
  return false;
}

void H264Track::writeSample(const Sample& au, std::chrono::nanoseconds duration) {
  if (!au || au->empty()) return;
  // Every sample moves the time on, sent or dropped, so times stay real.
  const auto dur = static_cast<GstClockTime>(std::max<int64_t>(0, duration.count()));
  GstClockTime pts = 0;
  {
    std::lock_guard l(mu_);
    if (!GST_CLOCK_TIME_IS_VALID(next_)) {
      next_ = gst_element_get_current_running_time(src_);
      if (!GST_CLOCK_TIME_IS_VALID(next_)) next_ = 0;
    } else {
      next_ += dur;
    }
    pts = next_;
  }
  const bool key = hasIDR(*au);
  if (gst_app_src_get_current_level_bytes(GST_APP_SRC(src_)) > kSendQueueBound) gate_.overflow();
  if (!gate_.admit(std::chrono::steady_clock::now(), key)) return;
  // The buffer shares the access unit: it keeps a reference until GStreamer is done.
  auto* keep = new Sample(au);
  GstBuffer* buf = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, const_cast<uint8_t*>(au->data()), au->size(), 0, au->size(), keep,
      [](gpointer p) { delete static_cast<Sample*>(p); });
  GST_BUFFER_PTS(buf) = pts;
  GST_BUFFER_DURATION(buf) = dur;
  if (!key) GST_BUFFER_FLAG_SET(buf, GST_BUFFER_FLAG_DELTA_UNIT);
  gst_app_src_push_buffer(GST_APP_SRC(src_), buf);  // takes the buffer; never blocks
}

}  // namespace tovi
