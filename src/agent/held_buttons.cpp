#include "held_buttons.h"

namespace tovi {

namespace {
constexpr uint32_t kButtonPress[] = {0x0002, 0x0008, 0x0020};  // left, right, middle
}

uint32_t heldButtons(uint32_t held, const std::vector<rawInput>& sent) {
  for (const rawInput& r : sent) {
    if (r.Type != kInputMouse) continue;
    for (const uint32_t press : kButtonPress) {
      if (r.U.mi.dwFlags & press) held |= press;
      if (r.U.mi.dwFlags & (press << 1)) held &= ~press;  // the release flag is the next bit
    }
  }
  return held;
}

std::vector<rawInput> releaseButtons(uint32_t held) {
  std::vector<rawInput> out;
  for (const uint32_t press : kButtonPress) {
    if (!(held & press)) continue;
    rawInput r{};
    r.Type = kInputMouse;
    r.U.mi.dwFlags = press << 1;
    out.push_back(r);
  }
  return out;
}

}  // namespace tovi
