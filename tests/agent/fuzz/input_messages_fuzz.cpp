// Feeds arbitrary bytes to the input channel decoder and checks what comes out:
// at most one batch per message, bounded, with well-formed records only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "input.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool knownMouseFlags(uint32_t f) {
  switch (f) {
    case 0x8001:
    case 0x0002:
    case 0x0004:
    case 0x0008:
    case 0x0010:
    case 0x0020:
    case 0x0040:
    case 0x0800:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  int batches = 0;
  int qualities = 0;
  int clips = 0;
  tovi::handleInput(
      msg,
      [&](const std::string& q) {
        ++qualities;
        require(q == "hd" || q == "saver");
      },
      [&](const std::vector<tovi::rawInput>& recs) {
        ++batches;
        require(!recs.empty() && recs.size() <= 4000);
        for (const auto& r : recs) {
          require(r.Type == tovi::kInputMouse || r.Type == tovi::kInputKeyboard);
          require(r.pad == 0);
          if (r.Type == tovi::kInputMouse) {
            require(knownMouseFlags(r.U.mi.dwFlags));
            require(r.U.mi.dx >= 0 && r.U.mi.dx <= 65535 && r.U.mi.dy >= 0 && r.U.mi.dy <= 65535);
            const auto wheel = static_cast<int32_t>(r.U.mi.mouseData);
            require(wheel >= -1200 && wheel <= 1200 && wheel % 120 == 0);
            require(r.U.mi.time == 0 && r.U.mi.pad == 0 && r.U.mi.dwExtraInfo == 0);
          } else {
            require(r.U.ki.dwFlags <= 0x0007);
            // Unicode records carry a code unit and no key; key records the reverse.
            require((r.U.ki.dwFlags & 0x0004) ? r.U.ki.wVk == 0 : r.U.ki.wScan == 0);
            require(r.U.ki.time == 0 && r.U.ki.pad == 0 && r.U.ki.dwExtraInfo == 0 &&
                    r.U.ki.pad2 == 0);
          }
        }
      },
      [&](const std::string& piece, bool, bool) {
        ++clips;
        require(piece.size() <= tovi::kClipPieceBytes);
      });
  require(batches + qualities + clips <= 1);
  return 0;
}
