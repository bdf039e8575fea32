// Flags as the agent reads them, and the log's line format and size rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "agent.h"
#include "config.h"
#include "log.h"

using namespace tovi;
namespace fs = std::filesystem;

TEST(Flags, GoStyleParsing) {
  struct Case {
    std::vector<std::string> args;
    FlagResult result;
    bool panel, pair, headless;
  } cases[] = {
      {{}, FlagResult::ok, false, false, false},
      {{"-pair"}, FlagResult::ok, false, true, false},
      {{"--pair"}, FlagResult::ok, false, true, false},
      {{"-pair=true", "-panel"}, FlagResult::ok, true, true, false},
      {{"-pair=false"}, FlagResult::ok, false, false, false},
      {{"-pair=1", "--headless=T"}, FlagResult::ok, false, true, true},
      {{"-pair", "stop", "-panel"}, FlagResult::ok, false, true, false},
      {{"-headless", "--", "-panel"}, FlagResult::ok, false, false, true},
      {{"-", "-panel"}, FlagResult::ok, false, false, false},
      {{"-h"}, FlagResult::help, false, false, false},
      {{"-help"}, FlagResult::help, false, false, false},
      {{"--help"}, FlagResult::help, false, false, false},
      {{"-nope"}, FlagResult::bad, false, false, false},
      {{"-pair=yes"}, FlagResult::bad, false, false, false},
      {{"---pair"}, FlagResult::bad, false, false, false},
      {{"-=x"}, FlagResult::bad, false, false, false},
  };
  for (const auto& c : cases) {
    Flags f;
    std::string usage;
    EXPECT_EQ(parseFlags(c.args, f, usage), c.result) << ::testing::PrintToString(c.args);
    if (c.result == FlagResult::ok) {
      EXPECT_EQ(f.panel, c.panel) << ::testing::PrintToString(c.args);
      EXPECT_EQ(f.pair, c.pair) << ::testing::PrintToString(c.args);
      EXPECT_EQ(f.headless, c.headless) << ::testing::PrintToString(c.args);
    } else {
      for (const char* help : {"open the control panel", "open the panel with a new pairing code",
                               "no tray icon (testing)"})
        EXPECT_NE(usage.find(help), std::string::npos) << usage;
    }
  }
}

TEST(Log, PrefixFormat) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 5;
  tm.tm_hour = 7;
  tm.tm_min = 8;
  tm.tm_sec = 9;
  tm.tm_isdst = -1;
  EXPECT_EQ(logPrefix(std::mktime(&tm)), "2026/01/05 07:08:09 ");
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovi-log-" + randB64(6));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string read() {
    std::ifstream in(dir / "agent.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir;
};

TEST(Log, PeerTextIsOneBoundedLine) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain", "Pixel 9", "Pixel 9"},
      {"newline forging a line", "Pixel\n2026/01/01 00:00:00 paired Evil",
       "Pixel\\x0a2026/01/01 00:00:00 paired Evil"},
      {"carriage return, tab, escape, DEL", "a\rb\tc\x1b[2Jd\x7f", "a\\x0db\\x09c\\x1b[2Jd\\x7f"},
      {"backslash doubled", "a\\x0a", "a\\\\x0a"},
      {"UTF-8 kept", "T\xc3\xa9l\xc3\xa9phone", "T\xc3\xa9l\xc3\xa9phone"},
  };
  for (const auto& c : cases) EXPECT_EQ(peerText(c.in), c.want) << c.name;
  // Long text is cut, and never inside a UTF-8 sequence.
  EXPECT_EQ(peerText(std::string(1000, 'x')), std::string(200, 'x') + "...");
  EXPECT_EQ(peerText(std::string(199, 'x') + "\xc3\xa9"), std::string(199, 'x') + "...");
  EXPECT_EQ(peerText(std::string(198, 'x') + "\xc3\xa9z"), std::string(198, 'x') + "\xc3\xa9...");
}

TEST_F(LogFile, SizeRuleAndLineFormat) {
  for (long long size : {kMaxLogBytes, kMaxLogBytes + 1}) {
    std::ofstream(dir / "agent.log", std::ios::binary)
        << std::string(static_cast<size_t>(size), 'x');
    ASSERT_TRUE(setupLog(dir.string()));
    logf("hello %s %d", "world", 7);
    logf("with newline\n");
    const std::string text = read();
    const size_t kept = size > kMaxLogBytes ? 0 : static_cast<size_t>(size);
    ASSERT_GE(text.size(), kept) << size;
    EXPECT_EQ(text.substr(0, kept), std::string(kept, 'x'));
    const std::string tail = text.substr(kept);
    EXPECT_TRUE(std::regex_match(
        tail, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d hello world 7\n"
                         "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d with newline\n")))
        << tail;
  }
  EXPECT_EQ(fs::status(dir / "agent.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogFile, UnopenableLogFallsBack) {
  fs::create_directory(dir / "agent.log");  // a folder where the file should be
  EXPECT_FALSE(setupLog(dir.string()));
  logf("still works");  // goes to standard error; must not crash
}
