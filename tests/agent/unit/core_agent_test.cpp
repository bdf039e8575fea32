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

TEST(Flags, HubAddressToStore) {
  struct Case {
    std::vector<std::string> args;
    FlagResult result;
    std::optional<std::string> hub;
  } cases[] = {
      {{"-hub", "ws://127.0.0.1:8443"}, FlagResult::ok, "ws://127.0.0.1:8443"},
      {{"-hub=wss://hub.example//"}, FlagResult::ok, "wss://hub.example"},
      {{"--hub", "wss://hub.example/", "-pair"}, FlagResult::ok, "wss://hub.example"},
      {{"-hub="}, FlagResult::ok, ""},  // clears the stored address
      {{"-hub", ""}, FlagResult::ok, ""},
      {{"-pair"}, FlagResult::ok, std::nullopt},
      {{"-hub"}, FlagResult::bad, std::nullopt},
      {{"-hub", "https://hub.example"}, FlagResult::bad, std::nullopt},
      {{"-hub", "WSS://hub.example"}, FlagResult::bad, std::nullopt},
      {{"-hub", "wss://"}, FlagResult::bad, std::nullopt},
      {{"-hub", "wss://a b"}, FlagResult::bad, std::nullopt},
  };
  for (const auto& c : cases) {
    Flags f;
    std::string usage;
    EXPECT_EQ(parseFlags(c.args, f, usage), c.result) << ::testing::PrintToString(c.args);
    if (c.result == FlagResult::ok) {
      EXPECT_EQ(f.hub, c.hub) << ::testing::PrintToString(c.args);
    } else {
      EXPECT_NE(usage.find("-hub string"), std::string::npos) << usage;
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
