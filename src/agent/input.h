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

// Clipboard text from the phone, and whether the paste shortcut follows it.
using ClipFn = std::function<void(const std::string& text, bool paste)>;
// The longest clipboard text either way, in bytes of UTF-8.
constexpr size_t kMaxClipBytes = 256 * 1024;

// Decodes one message and hands its records to send in one call (or calls setQuality, or
// setClip for {"t":"clip","text":..,"paste":..} of at most kMaxClipBytes).
void handleInput(std::string_view data, const QualityFn& setQuality,
                 const SendFn& send = sendInputs, const ClipFn& setClip = {});
// The records of the paste shortcut (Ctrl+V).
std::vector<rawInput> pasteShortcut();

std::optional<uint16_t> vkOf(std::string_view name);
double clamp01(double v);
uint32_t keyFlags(uint16_t code, bool release);

}  // namespace tovi
