// Client WebSocket bytes into the frame reader, whole and cut into pieces (the first byte sets
// the piece size): both ways give the same messages and the same end, no message is over the
// bound, and text messages are UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "ws_frames.h"

namespace {

constexpr size_t kMax = 4096;

std::vector<std::string> readAll(std::string bytes, size_t chunk) {
  hub::ws::Reader r(kMax);
  std::vector<std::string> out;
  std::string held;
  size_t at = 0;
  while (at < bytes.size()) {
    held.append(bytes, at, chunk);
    at += chunk;
    size_t off = 0;
    for (;;) {
      size_t used = 0;
      const hub::ws::Event e = r.next(held.data() + off, held.size() - off, used);
      if (used > held.size() - off) std::abort();
      off += used;
      if (e.kind == hub::ws::Event::more) break;
      if (e.kind == hub::ws::Event::skip) continue;
      if (e.data.size() > kMax || r.held() > kMax) std::abort();
      if (e.kind == hub::ws::Event::message && e.text && !hub::ws::validUtf8(e.data)) std::abort();
      out.push_back(std::to_string(e.kind) + ":" + std::to_string(e.code) + ":" +
                    std::string(e.data));
      if (e.kind == hub::ws::Event::close || e.kind == hub::ws::Event::fail) return out;
    }
    held.erase(0, off);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (readAll(bytes, bytes.size() + 1) != readAll(bytes, chunk)) std::abort();
  return 0;
}
