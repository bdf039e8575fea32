// The mouse buttons a session holds down, and the records that release them.
#pragma once

#include <cstdint>
#include <vector>

#include "platform.h"

namespace tovi {

// Mouse buttons held after sending records, starting from held (press flags 0x2 left,
// 0x8 right, 0x20 middle); and the records that release every button in held.
uint32_t heldButtons(uint32_t held, const std::vector<rawInput>& sent);
std::vector<rawInput> releaseButtons(uint32_t held);

}  // namespace tovi
