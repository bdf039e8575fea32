// Screen size, the pointer's position (GetCursorPos) and input injection through SendInput.
#include "win.h"
// windows.h first.

#include <cstddef>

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

void sendInputs(const std::vector<rawInput>& records) {
  if (records.empty()) return;
  auto send = procSendInput.get();
  if (send == nullptr) return;
  send(static_cast<UINT>(records.size()), const_cast<rawInput*>(records.data()), kInputRecordSize);
}

std::optional<std::pair<int, int>> pointerPosition() {
  // In physical pixels: the process is DPI-aware, as the absolute moves that come back are.
  POINT p{};
  if (!GetCursorPos(&p)) return std::nullopt;
  return std::pair<int, int>{static_cast<int>(p.x), static_cast<int>(p.y)};
}

}  // namespace tovi
