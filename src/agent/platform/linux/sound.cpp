// What the PC plays, on Linux: the monitor of PulseAudio's default output (PipeWire's
// PulseAudio service too). The special name follows the default output as it is when the
// stream connects.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform.h"

namespace tovi {

namespace {

// Whether a server listens on the PulseAudio socket the capture would use. An open that
// fails inside GStreamer's source leaves a thread behind, so the socket is tried first.
std::string serverMissing() {
  std::string path;
  const std::string server = envText("PULSE_SERVER");
  if (!server.empty()) {
    if (server.rfind("unix:", 0) != 0) return "";  // a network server: the capture tries it
    path = server.substr(5);
  } else {
    std::string runtime = envText("XDG_RUNTIME_DIR");
    if (runtime.empty()) runtime = "/run/user/" + std::to_string(::getuid());
    path = runtime + "/pulse/native";
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return "no sound server";
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no sound server";
  const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return up ? "" : "no sound server";
}

}  // namespace

SoundCapture soundCapture() {
  return {"pulsesrc",
          {{"device", "@DEFAULT_MONITOR@"},
           {"client-name", "Tovi Remote"},
           // 10 ms periods in a 40 ms buffer, instead of 200 ms of buffering.
           {"buffer-time", "40000"},
           {"latency-time", "10000"}},
          serverMissing()};
}

}  // namespace tovi
