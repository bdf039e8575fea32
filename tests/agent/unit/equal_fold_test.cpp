// The agent's comparison of names without regard to case.
#include "equal_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EqualFold, AsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"", "", true},
      {"keyId", "keyId", true},
      {"keyId", "KEYID", true},
      {"KeyId", "keyid", true},
      {"AZ", "az", true},
      {"t", "T", true},
      {"keyId", "keyIds", false},
      {"key", "kez", false},
      // Characters 32 apart that are not letters.
      {"[", "{", false},
      {"@", "`", false},
      {"]", "}", false},
      {"1", "\x11", false},
      // Bytes outside ASCII match exactly: UTF-8 capitals, Latin-1 capitals.
      {"\xC3\x84", "\xC3\xA4", false},
      {"\xC4", "\xE4", false},
      {"\xC3\xA4", "\xC3\xA4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(tovi::equalFold(c.a, c.b), c.same);
    EXPECT_EQ(tovi::equalFold(c.b, c.a), c.same);
  }
}

}  // namespace
