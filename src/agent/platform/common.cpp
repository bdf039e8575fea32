#include "common.h"

namespace tovi {

std::string b64url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : bytes) {
    acc = (acc << 8) | static_cast<uint8_t>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

std::filesystem::path pathOf(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string textOf(const std::filesystem::path& p) {
  const std::u8string u = p.u8string();
  return std::string(u.begin(), u.end());
}

void appendWindowsArg(std::wstring& cmd, std::wstring_view arg) {
  if (!cmd.empty()) cmd += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');  // escape the run and the quote
    } else {
      cmd.append(backslashes, L'\\');
    }
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');  // the closing quote must stay a quote
  cmd += L'"';
}

std::string_view icoPngFor(std::string_view ico, int size) {
  auto le = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) v |= uint32_t{static_cast<uint8_t>(ico[at + k])} << (8 * k);
    return v;
  };
  if (ico.size() < 6 || le(0, 2) != 0 || le(2, 2) != 1) return {};
  const size_t count = le(4, 2);
  if (ico.size() < 6 + count * 16) return {};
  const auto want = static_cast<uint32_t>(size < 0 ? 0 : size);
  std::string_view best;
  // Rank: exact size first, then the larger of the smaller images, then the larger of the rest.
  uint64_t bestRank = 0;
  for (size_t k = 0; k < count; ++k) {
    const size_t e = 6 + k * 16;
    const uint32_t w = le(e, 1) == 0 ? 256 : le(e, 1);
    const size_t len = le(e + 8, 4);
    const size_t off = le(e + 12, 4);
    if (off > ico.size() || len > ico.size() - off || len < 8) continue;
    const std::string_view data = ico.substr(off, len);
    if (data.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) continue;
    const uint64_t rank = w == want ? 3000 : w < want ? 2000 + w : 1000 + w;
    if (rank > bestRank) {
      bestRank = rank;
      best = data;
    }
  }
  return best;
}

uint32_t keysymOfVk(uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') return 0x61u + (vk - 'A');     // a..z
  if (vk >= '0' && vk <= '9') return 0x30u + (vk - '0');     // 0..9
  if (vk >= 112 && vk <= 135) return 0xffbeu + (vk - 112u);  // F1..F24
  switch (vk) {
    case 8:
      return 0xff08;  // BackSpace
    case 9:
      return 0xff09;  // Tab
    case 13:
      return 0xff0d;  // Return
    case 16:
      return 0xffe1;  // Shift_L
    case 17:
      return 0xffe3;  // Control_L
    case 18:
      return 0xffe9;  // Alt_L
    case 27:
      return 0xff1b;  // Escape
    case 32:
      return 0x0020;  // space
    case 33:
      return 0xff55;  // Prior
    case 34:
      return 0xff56;  // Next
    case 35:
      return 0xff57;  // End
    case 36:
      return 0xff50;  // Home
    case 37:
      return 0xff51;  // Left
    case 38:
      return 0xff52;  // Up
    case 39:
      return 0xff53;  // Right
    case 40:
      return 0xff54;  // Down
    case 45:
      return 0xff63;  // Insert
    case 46:
      return 0xffff;  // Delete
    case 91:
      return 0xffeb;  // Super_L
    case 92:
      return 0xffec;  // Super_R
    default:
      return 0;
  }
}

uint32_t Utf16Joiner::feed(uint16_t u, bool up) {
  if (u >= 0xD800 && u <= 0xDBFF) {
    if (!up) high_ = u;
    return 0;
  }
  uint32_t cp = u;
  if (u >= 0xDC00 && u <= 0xDFFF) {
    if (high_ == 0) return 0;
    cp = 0x10000 + ((static_cast<uint32_t>(high_) - 0xD800) << 10) + (u - 0xDC00u);
  }
  if (up) high_ = 0;
  return cp;
}

}  // namespace tovi
