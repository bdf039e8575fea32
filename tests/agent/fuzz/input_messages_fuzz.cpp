// Feeds arbitrary bytes to the input channel decoder and checks what comes out:
// at most one batch, quality or monitor request per message, bounded, with well-formed
// records only. Positions go over a second monitor of a two-monitor desktop (the first byte
// chooses) or the primary display's own scale.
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
    case 0xC001:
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
  const bool overMonitor = size > 0 && (data[0] & 1) != 0;
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  int batches = 0;
  int qualities = 0;
  int clips = 0;
  int monitorAsks = 0;
  tovi::InputContext ctx;
  if (overMonitor) ctx.area = {-1280, -200, 1280, 1024, -1280, -200, 3200, 1280};
  ctx.setQuality = [&](const std::string& q) {
    ++qualities;
    require(q == "hd" || q == "saver");
  };
  ctx.listMonitors = [&] { ++monitorAsks; };
  ctx.chooseMonitor = [&](int64_t) { ++monitorAsks; };
  ctx.send = [&](const std::vector<tovi::rawInput>& recs) {
    ++batches;
    require(!recs.empty() && recs.size() <= 4000);
    for (const auto& r : recs) {
      require(r.Type == tovi::kInputMouse || r.Type == tovi::kInputKeyboard);
      require(r.pad == 0);
      if (r.Type == tovi::kInputMouse) {
        require(knownMouseFlags(r.U.mi.dwFlags));
        require(r.U.mi.dx >= 0 && r.U.mi.dx <= 65535 && r.U.mi.dy >= 0 && r.U.mi.dy <= 65535);
        if (r.U.mi.dwFlags & 0x0001) require(((r.U.mi.dwFlags & 0x4000) != 0) == overMonitor);
        if (overMonitor && (r.U.mi.dwFlags & 0x0001)) {
          // Within the monitor: the first 1280 columns of the desktop's 3200.
          require(static_cast<int64_t>(r.U.mi.dx) * 3200 / 65536 < 1280);
          require(static_cast<int64_t>(r.U.mi.dy) * 1280 / 65536 < 1024);
        }
        const auto wheel = static_cast<int32_t>(r.U.mi.mouseData);
        require(wheel >= -1200 && wheel <= 1200 && wheel % 120 == 0);
        require(r.U.mi.time == 0 && r.U.mi.pad == 0 && r.U.mi.dwExtraInfo == 0);
      } else {
        require(r.U.ki.dwFlags <= 0x0007);
        // Unicode records carry a code unit and no key; key records the reverse.
        require((r.U.ki.dwFlags & 0x0004) ? r.U.ki.wVk == 0 : r.U.ki.wScan == 0);
        require(r.U.ki.time == 0 && r.U.ki.pad == 0 && r.U.ki.dwExtraInfo == 0 && r.U.ki.pad2 == 0);
      }
    }
  };
  ctx.setClip = [&](const std::string& piece, bool, bool) {
    ++clips;
    require(piece.size() <= tovi::kClipPieceBytes);
  };
  tovi::handleInput(msg, ctx);
  require(batches + qualities + monitorAsks + clips <= 1);
  return 0;
}
