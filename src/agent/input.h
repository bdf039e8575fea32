// The "input" data channel: phone messages become desktop input records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace tovi {

using QualityFn = std::function<void(const std::string&)>;
using SendFn = std::function<void(const std::vector<rawInput>&)>;

// Decodes one message and hands its records to send in one call (or calls setQuality).
void handleInput(std::string_view data, const QualityFn& setQuality,
                 const SendFn& send = sendInputs);

std::optional<uint16_t> vkOf(std::string_view name);
double clamp01(double v);
uint32_t keyFlags(uint16_t code, bool release);

}  // namespace tovi
