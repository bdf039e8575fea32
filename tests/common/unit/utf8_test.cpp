// The UTF-8 encoder both programs share.
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "utf8.h"

namespace {

std::string encoded(char32_t cp) {
  std::string s;
  tovi::appendUtf8(s, cp);
  return s;
}

TEST(AppendUtf8, EachLengthAtItsBounds) {
  struct Case {
    char32_t cp;
    std::string bytes;
  };
  const Case cases[] = {
      {0x00, std::string(1, '\0')},
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0xE9, "\xC3\xA9"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0x20AC, "\xE2\x82\xAC"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.cp));
    EXPECT_EQ(encoded(c.cp), c.bytes);
  }
}

TEST(AppendUtf8, AppendsToWhatIsThere) {
  std::string s = "x";
  tovi::appendUtf8(s, 0xE9);
  tovi::appendUtf8(s, 0x1F600);
  EXPECT_EQ(s, "x\xC3\xA9\xF0\x9F\x98\x80");
}

// Every code point the encoder is given (all but the surrogates) comes out as the one shortest
// sequence the hub's UTF-8 check accepts, and decodes back to itself.
TEST(AppendUtf8, EveryCodePointIsOneSequenceTheHubsCheckAccepts) {
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    const std::string s = encoded(cp);
    const size_t want = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(s.size(), want) << static_cast<unsigned>(cp);
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    char32_t back = 0;
    if (want == 1) {
      back = p[0];
    } else {
      ASSERT_EQ(hub::utf8Sequence(p, p + s.size()), want) << static_cast<unsigned>(cp);
      back = p[0] & (0x7F >> want);
      for (size_t i = 1; i < want; ++i) back = (back << 6) | (p[i] & 0x3F);
    }
    ASSERT_EQ(back, cp);
  }
}

}  // namespace
