// Placeholder until input injection lands.
#include "input.h"

namespace tovi {
void handleInput(std::string_view, const QualityFn&, const SendFn&) {}
std::optional<uint16_t> vkOf(std::string_view) { return std::nullopt; }
double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }
uint32_t keyFlags(uint16_t, bool release) { return release ? 2u : 0u; }
}  // namespace tovi
