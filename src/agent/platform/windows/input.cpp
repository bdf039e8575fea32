// Screen size, the pointer's position (GetCursorPos) and input injection through SendInput.
#include "win.h"
// windows.h first.

#include <cstddef>
#include <vector>

#include "platform.h"

namespace tovi {

using namespace win;

#ifdef _WIN64
// rawInput is the INPUT record of 64-bit Windows, field for field.
static_assert(sizeof(INPUT) == sizeof(rawInput));
static_assert(offsetof(INPUT, mi) == offsetof(rawInput, U));
static_assert(offsetof(INPUT, mi.dx) == offsetof(rawInput, U.mi.dx));
static_assert(offsetof(INPUT, mi.mouseData) == offsetof(rawInput, U.mi.mouseData));
static_assert(offsetof(INPUT, mi.dwFlags) == offsetof(rawInput, U.mi.dwFlags));
static_assert(offsetof(INPUT, mi.dwExtraInfo) == offsetof(rawInput, U.mi.dwExtraInfo));
static_assert(offsetof(INPUT, ki.wVk) == offsetof(rawInput, U.ki.wVk));
static_assert(offsetof(INPUT, ki.wScan) == offsetof(rawInput, U.ki.wScan));
static_assert(offsetof(INPUT, ki.dwFlags) == offsetof(rawInput, U.ki.dwFlags));
static_assert(offsetof(INPUT, ki.dwExtraInfo) == offsetof(rawInput, U.ki.dwExtraInfo));
static_assert(MOUSEEVENTF_ABSOLUTE == 0x8000 && KEYEVENTF_UNICODE == 0x0004);
#endif

std::pair<int, int> screenSize() {
  return {systemMetric(kSmCxScreen), systemMetric(kSmCyScreen)};
}

namespace {

bool unicodeKey(const rawInput& r, bool up) {
  return r.Type == kInputKeyboard && (r.U.ki.dwFlags & KEYEVENTF_UNICODE) != 0 &&
         ((r.U.ki.dwFlags & KEYEVENTF_KEYUP) != 0) == up;
}

// Every Unicode record is the same key to Windows (VK_PACKET), so a run of characters is typed
// as that key held down: each press gives its character, as the repeats of a held key do, and
// the one release follows the last press. Each record costs the window that reads it a trip
// through the system's input queue; a text of N characters takes N + 1 records instead of 2N.
std::vector<rawInput> holdUnicodeKey(const std::vector<rawInput>& records) {
  std::vector<rawInput> out;
  out.reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (i + 1 < records.size() && unicodeKey(records[i], true) && unicodeKey(records[i + 1], false))
      continue;
    out.push_back(records[i]);
  }
  return out;
}

}  // namespace

void sendInputs(const std::vector<rawInput>& records) {
  if (records.empty()) return;
  auto send = procSendInput.get();
  if (send == nullptr) return;
  std::vector<rawInput> held = holdUnicodeKey(records);
  send(static_cast<UINT>(held.size()), held.data(), kInputRecordSize);
}

std::optional<std::pair<int, int>> pointerPosition() {
  // In physical pixels: the process is DPI-aware, as the absolute moves that come back are.
  POINT p{};
  if (!GetCursorPos(&p)) return std::nullopt;
  return std::pair<int, int>{static_cast<int>(p.x), static_cast<int>(p.y)};
}

}  // namespace tovi
