// config.json: load, create, save and the phone registry, checked on the file bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "config.h"
#include "keys.h"
#include "log.h"

namespace fs = std::filesystem;
using namespace tovi;

namespace {

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tovi-config-" + randB64(6));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string file() const { return (dir / "config.json").string(); }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void write(const std::string& s) const { std::ofstream(file(), std::ios::binary) << s; }
  fs::file_time_type mtime() const { return fs::last_write_time(file()); }
  void age() const {
    fs::last_write_time(file(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }

  fs::path dir;
};

Config parsed(const std::string& text) {
  Config c;
  parseConfig(text, c);
  return c;
}

TEST_F(ConfigFile, FirstStartCreatesIdentityKeyAndKeepAwake) {
  ConfigStore s(dir.string());
  ASSERT_EQ(s.loadConfig(), "");
  const std::string text = read();
  Config c = parsed(text);
  EXPECT_EQ(c.PCID.size(), 22u);
  EXPECT_EQ(c.Secret.size(), 43u);
  EXPECT_FALSE(c.Phones.has_value());
  EXPECT_TRUE(c.KeepAwake);
  EXPECT_EQ(text.find("\"hub\""), std::string::npos);
  EXPECT_EQ(text.find("\"lastHub\""), std::string::npos);
  EXPECT_EQ(text.find("\"encoder\""), std::string::npos);
  EXPECT_NE(text.find("\n  \"phones\": null,\n"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.rfind("{\n  \"pcId\": \"", 0), 0u);
  EXPECT_FALSE(parsePrivateKeyB64(c.AgentKey).empty());
  EXPECT_EQ(s.agentPubB64(), pubB64(parsePrivateKeyB64(c.AgentKey)));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(file() + ".tmp"));
}

TEST(ConfigFormat, ExactFileBytes) {
  Config c;
  c.PCID = "p";
  c.Secret = "s";
  c.AgentKey = "k";
  c.Hub = "ws://h";
  c.LastHub = "wss://l";
  c.Phones = std::vector<Phone>{{"id1", "pub1", "A & <B>", 5, 0}};
  c.KeepAwake = false;
  c.ShareClipboard = false;
  c.Encoder = "libx264";
  EXPECT_EQ(serializeConfig(c),
            "{\n"
            "  \"pcId\": \"p\",\n"
            "  \"secret\": \"s\",\n"
            "  \"agentKey\": \"k\",\n"
            "  \"hub\": \"ws://h\",\n"
            "  \"lastHub\": \"wss://l\",\n"
            "  \"phones\": [\n"
            "    {\n"
            "      \"keyId\": \"id1\",\n"
            "      \"pub\": \"pub1\",\n"
            "      \"name\": \"A \\u0026 \\u003cB\\u003e\",\n"
            "      \"added\": 5,\n"
            "      \"lastUsed\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"keepAwake\": false,\n"
            "  \"sendSound\": true,\n"
            "  \"shareClipboard\": false,\n"
            "  \"encoder\": \"libx264\"\n"
            "}");
  EXPECT_EQ(parsed(serializeConfig(c)).Phones->at(0).Name, "A & <B>");
  c.Phones = std::vector<Phone>{};
  EXPECT_NE(serializeConfig(c).find("\"phones\": [],"), std::string::npos);
  Config back = parsed(serializeConfig(c));
  EXPECT_EQ(back.Hub, "ws://h");
  ASSERT_TRUE(back.Phones.has_value());
  EXPECT_TRUE(back.Phones->empty());
}

TEST_F(ConfigFile, CompleteFileIsNotRewritten) {
  {
    ConfigStore s(dir.string());
    ASSERT_EQ(s.loadConfig(), "");
  }
  const std::string before = read();
  age();
  const auto t = mtime();
  ConfigStore s(dir.string());
  ASSERT_EQ(s.loadConfig(), "");
  EXPECT_EQ(read(), before);
  EXPECT_EQ(mtime(), t);
}

TEST_F(ConfigFile, MissingPcIdIsMadeAndTheRestSurvives) {
  Key k = generateKey();
  write(
      R"({"secret":"S","agentKey":")" + privateKeyB64(k) +
      R"(","hub":"ws://x/","phones":[{"keyId":"a","pub":"P","name":"N","added":1,"lastUsed":2}],"keepAwake":false,"encoder":"h264_qsv","other":1})");
  ConfigStore s(dir.string());
  ASSERT_EQ(s.loadConfig(), "");
  Config c = parsed(read());
  EXPECT_EQ(c.PCID.size(), 22u);
  EXPECT_EQ(c.Secret, "S");
  EXPECT_EQ(c.AgentKey, privateKeyB64(k));
  EXPECT_EQ(c.Hub, "ws://x/");
  ASSERT_TRUE(c.Phones);
  EXPECT_EQ(c.Phones->at(0), (Phone{"a", "P", "N", 1, 2}));
  EXPECT_FALSE(c.KeepAwake);
  EXPECT_EQ(c.Encoder, "h264_qsv");
  EXPECT_EQ(read().find("other"), std::string::npos);
}

TEST_F(ConfigFile, DamagedFileIsMovedAsideThenReplacedWithKeepAwakeOff) {
  const std::string damaged[] = {R"({"pcId":"keep-me","secret":"x","keepAwake":tr)", "[1,2]", ""};
  for (const std::string& text : damaged) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    write(text);
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    std::vector<std::string> lines;
    setLogSink([&](const std::string& line) { lines.push_back(line); });
    ConfigStore s(dir.string());
    const std::string err = s.loadConfig();
    setLogSink(nullptr);
    ASSERT_EQ(err, "") << text;
    Config c = parsed(read());
    EXPECT_NE(c.PCID, "keep-me");
    EXPECT_EQ(c.PCID.size(), 22u);
    EXPECT_FALSE(c.KeepAwake);
    // The old bytes are kept beside it, private, and one line says where.
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("config.json.bad-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << text;
    std::ifstream in(aside[0], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), text);
    EXPECT_TRUE(std::regex_match(aside[0].filename().string(),
                                 std::regex(R"(config\.json\.bad-\d{8}-\d{6})")))
        << aside[0];
    EXPECT_EQ(fs::status(aside[0]).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(lines.size(), 1u) << text;
    EXPECT_NE(lines[0].find(aside[0].filename().string()), std::string::npos) << lines[0];
  }
}

TEST_F(ConfigFile, UnreadableFileStopsTheStartAndStaysUntouched) {
  const std::string text = R"({"pcId":"p","secret":"s","phones":[{"keyId":"k"}]})";
  write(text);
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  // Another user (or a sharing lock) keeps the file from this process; as root the test
  // becomes an ordinary user for the load.
  fs::permissions(dir, fs::perms::all);
  fs::permissions(file(), fs::perms::none, std::filesystem::perm_options::replace);
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) std::_Exit(3);
        ConfigStore s(dir.string());
        const std::string err = s.loadConfig();
        std::_Exit(err.rfind("read ", 0) == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read(), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ConfigFile, ConfigThatIsNotAFileIsAnError) {
  fs::create_directory(file());
  ConfigStore s(dir.string());
  EXPECT_NE(s.loadConfig(), "");
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(ConfigFile, RsaOrForeignCurveKeyIsReplaced) {
  for (const std::string algo : {"RSA", "P-384"}) {
    EVP_PKEY* other = algo == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024})
                                    : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
    ASSERT_NE(other, nullptr);
    Key k = Key::adopt(other);
    const std::string b64 = privateKeyB64(k);
    ASSERT_FALSE(b64.empty());
    write(R"({"pcId":"p","secret":"s","agentKey":")" + b64 + R"("})");
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != fs::path(file())) fs::remove(e.path());
    ConfigStore s(dir.string());
    ASSERT_EQ(s.loadConfig(), "");
    Config c = parsed(read());
    EXPECT_NE(c.AgentKey, b64) << algo;
    // The unusable key is not lost: the file that held it is kept aside.
    int aside = 0;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind("config.json.bad-", 0) == 0) ++aside;
    EXPECT_EQ(aside, 1) << algo;
    EXPECT_FALSE(parsePrivateKeyB64(c.AgentKey).empty()) << algo;
    EXPECT_EQ(c.PCID, "p");
  }
}

TEST(ConfigParse, SoundAndClipboardAreOnUnlessTurnedOff) {
  struct Case {
    const char* text;
    bool sound, clipboard;
  } cases[] = {
      {"{}", true, true},  // a file from before these switches
      {R"({"sendSound":false})", false, true},
      {R"({"shareClipboard":false,"sendSound":true})", true, false},
      {R"({"sendSound":"no","shareClipboard":0})", true, true},
  };
  for (const auto& c : cases) {
    Config cfg;
    ASSERT_TRUE(parseConfig(c.text, cfg)) << c.text;
    EXPECT_EQ(cfg.SendSound, c.sound) << c.text;
    EXPECT_EQ(cfg.ShareClipboard, c.clipboard) << c.text;
    Config back;
    ASSERT_TRUE(parseConfig(serializeConfig(cfg), back));
    EXPECT_EQ(back.SendSound, c.sound) << c.text;
    EXPECT_EQ(back.ShareClipboard, c.clipboard) << c.text;
  }
}

TEST(ConfigParse, WrongTypesAreSkippedOthersTaken) {
  struct Case {
    const char* text;
    const char* pcid;
    bool keepAwake;
    size_t phones;
  } cases[] = {
      {R"({"pcId":5,"keepAwake":true})", "", true, 0},
      {R"({"pcId":"a","keepAwake":"yes"})", "a", false, 0},
      {R"({"PCID":"upper","keepawake":true})", "upper", true, 0},
      {R"({"PCID":"x","pcId":"exact"})", "exact", false, 0},
      {R"({"pcId":"a","phones":{"keyId":"x"}})", "a", false, 0},
      {R"({"phones":[{"keyId":"k","name":7,"added":1.5},{"NAME":"ok"}]})", "", false, 2},
      {R"({"phones":[{"name":"n1"},{"name":"n2"}],"keepAwake":true})", "", true, 2},
  };
  for (const auto& c : cases) {
    Config cfg;
    ASSERT_TRUE(parseConfig(c.text, cfg)) << c.text;
    EXPECT_EQ(cfg.PCID, c.pcid) << c.text;
    EXPECT_EQ(cfg.KeepAwake, c.keepAwake) << c.text;
    EXPECT_EQ(cfg.Phones ? cfg.Phones->size() : 0u, c.phones) << c.text;
  }
  Config cfg;
  parseConfig(R"({"phones":[{"keyId":"k","name":7,"added":1.5},{"NAME":"ok"}]})", cfg);
  EXPECT_EQ(cfg.Phones->at(0).KeyID, "k");
  EXPECT_EQ(cfg.Phones->at(0).Name, "");
  EXPECT_EQ(cfg.Phones->at(0).Added, 0);
  EXPECT_EQ(cfg.Phones->at(1).Name, "ok");
  EXPECT_FALSE(parseConfig("{", cfg));
}

TEST_F(ConfigFile, RegistryOperations) {
  ConfigStore s(dir.string());
  ASSERT_EQ(s.loadConfig(), "");
  // touch/remove of an absent id still rewrite the file, with unchanged content.
  const std::string before = read();
  age();
  auto t = mtime();
  s.touchPhone("none");
  EXPECT_NE(mtime(), t);
  EXPECT_EQ(read(), before);
  age();
  t = mtime();
  s.removePhone("none");
  EXPECT_NE(mtime(), t);
  EXPECT_EQ(read(), before);  // still null: no list and no phone added

  s.addPhone({"dup", "P1", "first", 1, 0});
  s.addPhone({"dup", "P2", "second", 2, 0});
  s.addPhone({"other", "P3", "A&B", 3, 0});
  EXPECT_EQ(s.findPhone("dup")->Name, "first");
  EXPECT_FALSE(s.findPhone("DUP").has_value());
  const int64_t beforeMs = nowMillis();
  s.touchPhone("dup");
  Config c = parsed(read());
  ASSERT_EQ(c.Phones->size(), 3u);
  EXPECT_GE(c.Phones->at(0).LastUsed, beforeMs);
  EXPECT_GE(c.Phones->at(1).LastUsed, beforeMs);
  EXPECT_EQ(c.Phones->at(2).LastUsed, 0);
  EXPECT_NE(read().find("A\\u0026B"), std::string::npos);
  EXPECT_EQ(c.Phones->at(2).Name, "A&B");

  s.removePhone("dup");
  c = parsed(read());
  ASSERT_EQ(c.Phones->size(), 1u);
  EXPECT_EQ(c.Phones->at(0).KeyID, "other");
  s.removePhone("other");
  EXPECT_NE(read().find("\"phones\": [],"), std::string::npos);
  ConfigStore again(dir.string());
  ASSERT_EQ(again.loadConfig(), "");
  again.touchPhone("x");
  EXPECT_NE(read().find("\"phones\": [],"), std::string::npos);
}

TEST_F(ConfigFile, SaveFailureLeavesConfigUntouched) {
  ConfigStore s(dir.string());
  ASSERT_EQ(s.loadConfig(), "");
  const std::string before = read();
  fs::create_directory(file() + ".tmp");  // the temporary file cannot be written
  const std::string err = s.locked([&](Config& c) {
    c.Encoder = "h264_amf";
    return s.saveLocked();
  });
  EXPECT_NE(err, "");
  EXPECT_EQ(read(), before);
  fs::remove(file() + ".tmp");
  s.touchPhone("x");  // the next successful save writes the change
  EXPECT_EQ(parsed(read()).Encoder, "h264_amf");
}

TEST(ConfigStoreLoad, UnwritableFolderFailsTheFirstLoad) {
  // A data "folder" below a file: nothing can be created there, not even by root.
  const fs::path f = fs::temp_directory_path() / ("tovi-notadir-" + randB64(6));
  std::ofstream(f) << "x";
  ConfigStore s((f / "ToviRemote").string());
  EXPECT_NE(s.loadConfig(), "");
  fs::remove(f);
}

}  // namespace
