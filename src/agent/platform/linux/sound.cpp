// What the PC plays, on Linux: the monitor of PulseAudio's default output (PipeWire's
// PulseAudio service too). The special name follows the default output as it is when the
// stream connects.
#include "platform.h"

namespace tovi {

SoundCapture soundCapture() {
  return {"pulsesrc",
          {{"device", "@DEFAULT_MONITOR@"},
           {"client-name", "Tovi Remote"},
           // 10 ms periods in a 40 ms buffer, instead of 200 ms of buffering.
           {"buffer-time", "40000"},
           {"latency-time", "10000"}}};
}

}  // namespace tovi
