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

// Checks how command-line arguments become a Flags value, and how the log formats, escapes and
// bounds what it writes. The flag tests run tables of argument lists, each parsed into a new
// Flags, so nothing carries over from one case to the next. The log file tests work in a temporary
// directory made for each test and call setupLog before logf, because setupLog chooses where later
// logf calls write. They judge the log by reading the file back from disk.
TEST(Flags, GoStyleParsing) {
  struct Case {
    std::vector<std::string> args;
    FlagResult result;
    // Expected values count only when result is ok. Parsing ends at the first argument that is not
    // a flag, so {"-pair", "stop", "-panel"} sets pair but leaves panel false; "--" and a lone "-"
    // end it the same way.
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
      // Help and bad input must both fill usage with the description of each flag.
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
    // nullopt means the flag was not given, while an empty string means it was given empty. The
    // two must stay distinct, or a plain -pair would look like a request to clear the stored
    // address.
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
  // A negative value lets mktime work out whether daylight saving applies, so 07:08:09 stays the
  // local hour in any time zone.
  tm.tm_isdst = -1;
  EXPECT_EQ(logPrefix(std::mktime(&tm)), "2026/01/05 07:08:09 ");
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps runs from sharing a directory, which matters because TearDown
    // deletes the whole tree.
    dir = fs::temp_directory_path() / ("tovi-log-" + randB64(6));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string read() {
    // Binary mode keeps the bytes exact for the size checks. A missing file reads as an empty
    // string.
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
  // Control bytes turn into \x and two hex digits. Backslashes are doubled so that a peer sending
  // the four characters \x0a can't be mistaken for an escaped newline.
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
  // The text is 201 bytes and the two-byte character straddles byte 200, so the cut moves back to
  // 199.
  EXPECT_EQ(peerText(std::string(199, 'x') + "\xc3\xa9"), std::string(199, 'x') + "...");
  // Here the character ends exactly at byte 200 and is kept; only the z is dropped.
  EXPECT_EQ(peerText(std::string(198, 'x') + "\xc3\xa9z"), std::string(198, 'x') + "\xc3\xa9...");
}

TEST_F(LogFile, SizeRuleAndLineFormat) {
  const std::string line1 = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d hello world 7\n";
  // The message logged for this line already ends in a newline. The pattern must match the whole
  // text, so a second newline would fail it.
  const std::string line2 = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d with newline\n";
  struct Case {
    long long size;
    bool keptAtStart;
    std::string after2;  // what follows the kept bytes after two lines
  } cases[] = {
      // At the limit the file is appended to at start; the first line takes it past the
      // limit, so the second starts the file again.
      {kMaxLogBytes, true, ""},
      {kMaxLogBytes + 1, false, line1 + line2},
      {100, true, line1 + line2},
  };
  for (const auto& c : cases) {
    std::ofstream(dir / "agent.log", std::ios::binary)
        << std::string(static_cast<size_t>(c.size), 'x');
    ASSERT_TRUE(setupLog(dir.string()));
    logf("hello %s %d", "world", 7);
    const size_t kept = c.keptAtStart ? static_cast<size_t>(c.size) : 0;
    std::string text = read();
    // Must be an ASSERT: substr(kept) below throws if the text is shorter than kept.
    ASSERT_GE(text.size(), kept) << c.size;
    EXPECT_EQ(text.substr(0, kept), std::string(kept, 'x'));
    EXPECT_TRUE(std::regex_match(text.substr(kept), std::regex(line1))) << c.size;
    logf("with newline\n");
    text = read();
    // An empty after2 means the file was started again, so the whole text must be the second line
    // alone, with no filler or first line before it.
    if (c.after2.empty()) {
      EXPECT_TRUE(std::regex_match(text, std::regex(line2))) << c.size << ": " << text.size();
    } else {
      ASSERT_GE(text.size(), kept) << c.size;
      EXPECT_TRUE(std::regex_match(text.substr(kept), std::regex(c.after2))) << c.size;
    }
  }
  // Masking with perms::all and comparing for equality also rejects any group or other access.
  EXPECT_EQ(fs::status(dir / "agent.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogFile, StaysBoundedWhileRunning) {
  ASSERT_TRUE(setupLog(dir.string()));
  const std::string chunk(1000, 'y');
  for (int i = 0; i < 6000; ++i) {  // about 6 MB of lines
    logf("%s", chunk.c_str());
    // Each line is 1021 bytes: a 20-byte prefix, 1000 characters and a newline. The 1100 spare
    // bytes therefore allow one line to cross the limit, but not two. Checking after every line
    // catches an overrun that a later restart would hide.
    ASSERT_LE(fs::file_size(dir / "agent.log"), static_cast<uintmax_t>(kMaxLogBytes) + 1100) << i;
  }
}

TEST_F(LogFile, ReopensAFileDeletedUnderIt) {
  ASSERT_TRUE(setupLog(dir.string()));
  logf("first");
  // A second start deletes a large log and creates it anew; the first agent must write
  // into the new file, not on into the deleted one.
  fs::remove(dir / "agent.log");
  // The path exists again but names a different file, so a logger that only tested for existence
  // would keep writing to the deleted one.
  std::ofstream(dir / "agent.log") << "";
  logf("second");
  EXPECT_NE(read().find("second"), std::string::npos);
  // This time nothing takes the file's place, so logf has to create it.
  fs::remove(dir / "agent.log");
  logf("third");
  const std::string text = read();
  EXPECT_NE(text.find("third"), std::string::npos);
  // Finding no "second" shows that the text comes from a newly made file.
  EXPECT_EQ(text.find("second"), std::string::npos);
}

TEST_F(LogFile, UnopenableLogFallsBackToStandardError) {
  fs::create_directory(dir / "agent.log");  // a folder where the file should be
  EXPECT_FALSE(setupLog(dir.string()));
  ::testing::internal::CaptureStderr();
  // Capture starts after setupLog, so err holds only this line and can be matched whole.
  logf("still works");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      std::regex_match(err, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d still works\n")))
      << err;
  EXPECT_TRUE(fs::is_directory(dir / "agent.log"));
  // An empty folder can be removed like a file, so these checks show that the logger did not
  // delete or replace it to get its log open.
  EXPECT_TRUE(fs::is_empty(dir / "agent.log"));
}
