// The data folder, configuration store and log on Windows, with a profile path that holds
// characters outside ASCII (and outside the ANSI code page).
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent.h"
#include "config.h"
#include "log.h"
#include "video.h"
#include "win_test_util.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

using tovi_test::TextKeys;

// Exercises the data folder, configuration store, log and ffmpeg lookup with LOCALAPPDATA pointing
// into a fresh folder, then checks random identifiers and the system's root certificates. The
// fixture runs its tests once per folder name. It sets the variable before a test calls dataDir(),
// and switches the log elsewhere before removing the folder. Files are read back in binary, so
// comparisons see the exact bytes.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// LOCALAPPDATA set the way Windows gives it to a program: in the wide environment.
class ProfileTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    root = tovi_test::freshFolder(GetParam());
    base = root / pathOf("AppData \xe2\x80\x93 Local");
    fs::create_directories(base);
    ASSERT_EQ(_wputenv_s(L"LOCALAPPDATA", base.wstring().c_str()), 0);
  }
  void TearDown() override {
    setupLog(textOf(root));  // lets go of the log file in the folder
    // An empty value removes the variable from the environment.
    _wputenv_s(L"LOCALAPPDATA", L"");
    // With an error code, a failed cleanup does not throw.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root, base;
};

// "José" has a letter of code page 1252; the others are in no ANSI code page of the
// machine, so a narrow path cannot even name them.
INSTANTIATE_TEST_SUITE_P(Names, ProfileTest,
                         ::testing::Values("_Jos\xc3\xa9", "_\xe5\xbc\xa0\xe4\xbc\x9f",
                                           "_\xf0\x9f\x98\x80"));

TEST_P(ProfileTest, DataFolderFollowsTheWideEnvironment) {
  const std::string dir = dataDir();
  EXPECT_EQ(pathOf(dir), base / "ToviRemote");
  // SetUp creates only the parent, so dataDir() must have made this folder itself.
  EXPECT_TRUE(fs::is_directory(base / "ToviRemote"));
}

TEST_P(ProfileTest, ConfigurationIsSavedAndLoadedAgain) {
  const std::string dir = dataDir();
  TextKeys keys;
  ConfigStore first(dir, keys);
  // loadConfig returns an error text, so empty means success. On an empty folder it also writes
  // the first config.json.
  ASSERT_EQ(first.loadConfig(), "");
  const fs::path file = base / "ToviRemote" / "config.json";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(base / "ToviRemote" / "config.json.tmp"));
  first.addPhone(Phone{"kid", "pub", "Jos\xc3\xa9's phone & tablet", 1, 2});
  const std::string saved = slurp(file);
  EXPECT_NE(saved.find("\\u0026"), std::string::npos) << saved;

  TextKeys keys2;
  ConfigStore second(dir, keys2);
  ASSERT_EQ(second.loadConfig(), "");
  EXPECT_EQ(slurp(file), saved) << "a complete file is not rewritten at start";
  const auto p = second.findPhone("kid");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Name, "Jos\xc3\xa9's phone & tablet");
  // The second store has its own key object, so equal public keys show that the key came from the
  // file and was not generated anew.
  EXPECT_EQ(second.agentPubB64(), first.agentPubB64());
  second.removePhone("kid");
  EXPECT_NE(slurp(file).find("\"phones\": []"), std::string::npos);
}

TEST_P(ProfileTest, LogIsWrittenInTheDataFolderAndTheSizeRuleHolds) {
  const std::string dir = dataDir();
  const fs::path log = base / "ToviRemote" / "agent.log";
  // The limit is 5 MiB: a log of exactly 5242880 bytes is appended to, and one byte more makes it
  // start afresh.
  struct Case {
    uintmax_t before;
    bool kept;
  } cases[] = {{0, true}, {5242880, true}, {5242881, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    setupLog(textOf(root));  // closes the file in the data folder
    std::error_code ec;
    fs::remove(log, ec);
    if (c.before > 0) {
      std::ofstream(log, std::ios::binary) << std::string(c.before, 'x');
    }
    ASSERT_TRUE(setupLog(dir));
    logf("hello from %s", "Jos\xc3\xa9");
    const std::string text = slurp(log);
    // The new line begins at the first byte that is not filler, so the difference in sizes below
    // is the filler that was kept.
    const std::string line = text.substr(text.find_first_not_of('x'));
    EXPECT_EQ(text.size() - line.size(), c.kept ? c.before : 0);
    // The ending takes 18 bytes, with two for the é, which leaves 19 for the prefix before it.
    EXPECT_TRUE(line.size() == 37 && line.ends_with(" hello from Jos\xc3\xa9\n")) << line;
  }
}

TEST_P(ProfileTest, FFmpegIsFoundInAFolderOutsideASCII) {
  const fs::path install = root / pathOf("Programme \xc3\xa9\xe4\xb8\xad");
  fs::create_directories(install);
  std::ofstream(install / "ffmpeg.exe") << "MZ";
  const std::string dir = dataDir();
  // First only the install folder holds the file, then only the data folder, so each is shown to
  // be searched; which one wins when both have it is not tested.
  EXPECT_EQ(pathOf(ffmpegPath(textOf(install), dir)), install / "ffmpeg.exe");
  fs::remove(install / "ffmpeg.exe");
  std::ofstream(pathOf(dir) / "ffmpeg.exe") << "MZ";
  EXPECT_EQ(pathOf(ffmpegPath(textOf(install), dir)), pathOf(dir) / "ffmpeg.exe");
}

TEST(WinStore, RandomIdentifiersComeFromTheSystemSource) {
  EXPECT_EQ(randB64(0), "");
  const std::string a = randB64(18), b = randB64(18);
  // 18 bytes fill exactly 24 base64 characters. The 32 bytes below need 43, where padding would
  // make it 44.
  EXPECT_EQ(a.size(), 24u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_of("+/="), std::string::npos);
  EXPECT_EQ(randB64(32).size(), 43u);
}

TEST(WinStore, SystemRootCertificatesAreReadFromTheStore) {
  const auto roots = systemRootCertificates();
  ASSERT_FALSE(roots.empty());
  for (const auto& der : roots) {
    ASSERT_GE(der.size(), 64u);
    EXPECT_EQ(static_cast<unsigned char>(der[0]), 0x30) << "a DER SEQUENCE";
  }
}

}  // namespace
}  // namespace tovi
