// OS-free helpers of the platform layer. They are built and tested on every OS, so the
// rules a Windows or Linux facility follows can be checked anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovi {

// Appends arg to a Windows command line (with a blank before it unless the line is empty),
// quoted so that CommandLineToArgvW and the C runtime give it back unchanged.
void appendWindowsArg(std::wstring& cmd, std::wstring_view arg);

// The PNG image inside an .ico file that suits `size` pixels best: that size exactly, else
// the largest image smaller than it, else the largest. "" when the file holds no PNG image.
std::string_view icoPngFor(std::string_view ico, int size);

// The X keysym that a Windows virtual-key code stands for; 0 when there is none.
uint32_t keysymOfVk(uint16_t vk);

// URL-safe base64 without "=" padding (the form of random identifiers).
std::string b64url(std::string_view bytes);

// The agent keeps paths as UTF-8 text. These two are its only conversions to and from
// the file system's own form, which on Windows is UTF-16 (a narrow path there would be
// read in the ANSI code page).
std::filesystem::path pathOf(std::string_view utf8);
std::string textOf(const std::filesystem::path& p);

// Joins UTF-16 code units, as keyboard records carry them, into code points.
class Utf16Joiner {
 public:
  // Takes one unit of a key-down (up false) or key-up record. Returns the code point the
  // unit completes, or 0 while a pair is incomplete or for a lone low surrogate.
  uint32_t feed(uint16_t unit, bool up);

 private:
  uint16_t high_ = 0;
};

}  // namespace tovi
