// What the PC plays, on Windows: WASAPI loopback of the default render device.
#include "platform.h"

namespace tovi {

SoundCapture soundCapture() {
  return {"wasapisrc",
          {{"loopback", "true"},
           {"low-latency", "true"},
           {"buffer-time", "40000"},
           {"latency-time", "10000"}},
          ""};
}

}  // namespace tovi
