// The OS-free helpers of the platform layer, on every OS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.h"

#if __has_include(<X11/keysym.h>)
#include <X11/keysym.h>
#define TOVI_HAVE_KEYSYMS 1
#endif

namespace tovi {
namespace {

// The parsing rules of CommandLineToArgvW and the C runtime for the arguments after the
// program name: 2n backslashes before a quote give n and the quote toggles quoting; 2n+1
// give n and a literal quote; other backslashes are literal; blanks outside quotes split.
std::vector<std::wstring> parseWindowsArgs(std::wstring_view line) {
  std::vector<std::wstring> out;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i >= line.size()) return out;
    std::wstring arg;
    bool quoted = false;
    while (i < line.size()) {
      const wchar_t c = line[i];
      if (!quoted && (c == L' ' || c == L'\t')) break;
      if (c == L'\\') {
        size_t n = 0;
        while (i < line.size() && line[i] == L'\\') ++n, ++i;
        if (i < line.size() && line[i] == L'"') {
          arg.append(n / 2, L'\\');
          if (n % 2 == 1) {
            arg += L'"';
            ++i;
          }
        } else {
          arg.append(n, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
          arg += L'"';  // "" inside quotes
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
}

TEST(WindowsArgs, QuotedTextAndRoundTrip) {
  struct Case {
    std::wstring arg;
    std::wstring text;
  };
  const std::vector<Case> cases = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\Program Files\\", L"\"C:\\Program Files\\\\\""},
      {L"C:\\dir\\", L"C:\\dir\\"},  // no blank: backslashes stay as they are
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"\\\\server\\share x", L"\"\\\\server\\share x\""},
      {L"trailing\\\\", L"trailing\\\\"},
      {L"new\nline", L"\"new\nline\""},
      {L"Jos\u00e9 \u65e5\u672c", L"\"Jos\u00e9 \u65e5\u672c\""},
  };
  for (const auto& c : cases) {
    std::wstring line;
    appendWindowsArg(line, c.arg);
    EXPECT_EQ(line, c.text);
    const auto back = parseWindowsArgs(line);
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], c.arg);
  }
  // All of them on one line come back as the same list, blanks between them.
  std::wstring line;
  std::vector<std::wstring> args;
  for (const auto& c : cases) {
    appendWindowsArg(line, c.arg);
    args.push_back(c.arg);
  }
  EXPECT_EQ(parseWindowsArgs(line), args);
}

// An .ico file whose images are PNGs of the given widths (the PNG body names its width).
std::string makeIco(const std::vector<int>& widths, bool withBmp = false) {
  std::string dir, body;
  auto le = [](std::string& s, uint32_t v, int n) {
    for (int k = 0; k < n; ++k) s += static_cast<char>((v >> (8 * k)) & 0xff);
  };
  std::string head;
  le(head, 0, 2);
  le(head, 1, 2);
  le(head, static_cast<uint32_t>(widths.size() + (withBmp ? 1 : 0)), 2);
  const size_t start = 6 + 16 * (widths.size() + (withBmp ? 1 : 0));
  std::vector<std::string> images;
  for (int w : widths)
    images.push_back(std::string("\x89PNG\r\n\x1a\n", 8) + "w" + std::to_string(w));
  if (withBmp) images.push_back(std::string(40, 'B'));
  std::vector<int> all = widths;
  if (withBmp) all.push_back(64);
  size_t off = start;
  for (size_t k = 0; k < images.size(); ++k) {
    le(dir, static_cast<uint32_t>(all[k] >= 256 ? 0 : all[k]), 1);
    le(dir, static_cast<uint32_t>(all[k] >= 256 ? 0 : all[k]), 1);
    le(dir, 0, 2);
    le(dir, 1, 2);
    le(dir, 32, 2);
    le(dir, static_cast<uint32_t>(images[k].size()), 4);
    le(dir, static_cast<uint32_t>(off), 4);
    off += images[k].size();
    body += images[k];
  }
  return head + dir + body;
}

TEST(IcoChoice, EachRequestedSize) {
  struct Case {
    std::vector<int> widths;
    int size;
    std::string want;  // "w<width>" of the chosen PNG, "" for none
    bool withBmp = false;
  };
  const std::vector<Case> cases = {
      {{16, 24, 32, 48, 64, 128, 256}, 48, "w48"},
      {{16, 24, 32, 48, 64, 128, 256}, 16, "w16"},
      {{16, 24, 32, 48, 64, 128, 256}, 256, "w256"},
      {{16, 32, 256}, 48, "w32"},  // the largest smaller one
      {{16, 32, 256}, 20, "w16"},
      {{64, 256}, 48, "w256"},  // none smaller: the largest
      {{256, 64}, 48, "w256"},  // order in the file does not matter
      {{32}, 48, "w32"},
      {{}, 48, ""},
      {{}, 64, "", true},  // a BMP image is never chosen
      {{16}, 64, "w16", true},
  };
  for (const auto& c : cases) {
    const std::string ico = makeIco(c.widths, c.withBmp);
    const std::string_view png = icoPngFor(ico, c.size);
    EXPECT_EQ(png.empty() ? "" : std::string(png.substr(8)), c.want) << "size " << c.size;
  }
}

TEST(IcoChoice, DamagedFilesGiveNothing) {
  const std::string good = makeIco({16, 48});
  for (size_t cut : {0u, 3u, 6u, 21u, 37u, 40u})
    EXPECT_TRUE(icoPngFor(good.substr(0, cut), 48).empty()) << cut;
  std::string wrongType = good;
  wrongType[2] = 2;  // a cursor file
  EXPECT_TRUE(icoPngFor(wrongType, 48).empty());
  std::string badOffset = good;
  badOffset[6 + 16 + 12] = static_cast<char>(0xff);  // the 48 px image points past the end
  EXPECT_EQ(std::string(icoPngFor(badOffset, 48).substr(8)), "w16");
}

TEST(Keysyms, EveryVirtualKey) {
  struct Case {
    uint16_t vk;
    uint32_t sym;
  };
#ifdef TOVI_HAVE_KEYSYMS
  const std::vector<Case> cases = {
      {'A', XK_a},     {'Z', XK_z},      {'0', XK_0},      {'9', XK_9},
      {112, XK_F1},    {123, XK_F12},    {135, XK_F24},    {8, XK_BackSpace},
      {9, XK_Tab},     {13, XK_Return},  {16, XK_Shift_L}, {17, XK_Control_L},
      {18, XK_Alt_L},  {27, XK_Escape},  {32, XK_space},   {33, XK_Prior},
      {34, XK_Next},   {35, XK_End},     {36, XK_Home},    {37, XK_Left},
      {38, XK_Up},     {39, XK_Right},   {40, XK_Down},    {45, XK_Insert},
      {46, XK_Delete}, {91, XK_Super_L}, {92, XK_Super_R}, {0, 0},
      {'a', 0},        {111, 0},         {136, 0},         {0xFFFF, 0},
  };
#else
  const std::vector<Case> cases = {
      {'A', 0x61}, {'Z', 0x7a},  {'0', 0x30},  {112, 0xffbe}, {135, 0xffd5},
      {8, 0xff08}, {13, 0xff0d}, {27, 0xff1b}, {46, 0xffff},  {91, 0xffeb},
      {0, 0},      {'a', 0},     {136, 0},
  };
#endif
  for (const auto& c : cases) EXPECT_EQ(keysymOfVk(c.vk), c.sym) << "vk " << c.vk;
}

TEST(Utf16, JoinsPairsAndDropsLoneLowSurrogates) {
  struct Step {
    uint16_t unit;
    bool up;
    uint32_t want;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"plain unit", {{0x41, false, 0x41}, {0x41, true, 0x41}}},
      {"pair down then up",
       {{0xD83D, false, 0}, {0xDE00, false, 0x1F600}, {0xD83D, true, 0}, {0xDE00, true, 0x1F600}}},
      {"lone low surrogate", {{0xDE00, false, 0}, {0xDE00, true, 0}}},
      {"high then plain", {{0xD83D, false, 0}, {0x42, false, 0x42}, {0x42, true, 0x42}}},
      {"pair is forgotten after its up",
       {{0xD83D, false, 0}, {0xDE00, false, 0x1F600}, {0xDE00, true, 0x1F600}, {0xDE01, false, 0}}},
      {"highest pair", {{0xDBFF, false, 0}, {0xDFFF, false, 0x10FFFF}}},
      {"lowest pair", {{0xD800, false, 0}, {0xDC00, false, 0x10000}}},
  };
  for (const auto& c : cases) {
    Utf16Joiner j;
    for (size_t k = 0; k < c.steps.size(); ++k)
      EXPECT_EQ(j.feed(c.steps[k].unit, c.steps[k].up), c.steps[k].want) << c.name << " step " << k;
  }
}

}  // namespace
}  // namespace tovi
