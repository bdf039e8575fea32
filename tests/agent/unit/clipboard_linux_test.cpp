// The X clipboard facility against a private X server, with xclip as the other program.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "clipboard_seen.h"
#include "platform.h"
#include "xvfb.h"

using namespace tovi;
namespace fs = std::filesystem;

namespace {

std::string readAll(ChildProcess& c) {
  std::string out;
  uint8_t buf[65536];
  long n;
  while ((n = c.read(buf, sizeof buf)) > 0)
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  return out;
}

std::string runOut(const std::string& path, std::vector<std::string> args) {
  auto r = startProcess(ProcessLaunch{path, std::move(args), true, false, true});
  if (!r.child) return "start failed: " + r.error;
  std::string out = readAll(*r.child);
  r.child->wait();
  return out;
}

class XClipboardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = tovi_test::startXvfb("640x480x24", display_);
    if (!xvfb_) return;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (xvfb_) {
      xvfb_->kill();
      xvfb_->wait();
    }
  }
  void SetUp() override {
    if (!xvfb_) FAIL() << "Xvfb did not start";
    dir_ = fs::temp_directory_path() / ("tovi-clip-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Another program copies text: xclip takes the selection and serves it from the
  // background until another owner takes it.
  void copyElsewhere(const std::string& text) {
    const fs::path f = dir_ / "in";
    std::ofstream(f, std::ios::binary) << text;
    // Its output goes to the null device: the copy that stays behind keeps no pipe open.
    auto r = startProcess(ProcessLaunch{
        "xclip", {"-selection", "clipboard", "-i", f.string()}, false, false, true, false});
    ASSERT_TRUE(r.child) << r.error;
    r.child->wait();
  }
  static std::string pasteElsewhere(const std::string& target) {
    return runOut("xclip", {"-selection", "clipboard", "-o", "-t", target});
  }

  static inline std::string display_;
  static inline std::unique_ptr<ChildProcess> xvfb_;
  fs::path dir_;
};

std::string cjk(size_t count) {
  std::string s;
  for (uint32_t cp = 0x4E00; cp < 0x4E00 + count; ++cp) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

TEST_F(XClipboardTest, TextCopiedByAnotherProgramIsReportedWhole) {
  // 2 MiB is past what one request carries here, so xclip sends it in INCR chunks.
  const std::string incr(2 * 1024 * 1024 + 17, 'x');
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string want;
    size_t wantSize;
  } cases[] = {
      {"ascii", "hello", 1024, "hello", 5},
      {"several scripts and a surrogate pair",
       "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80", 1024,
       "h\xC3\xA9llo \xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80", 18},
      {"666 CJK characters", cjk(666), 4096, cjk(666), 1998},
      {"one byte over the limit: only its size", std::string(1025, 'a'), 1024, "", 1025},
      {"in chunks, under the limit", incr, 4 * 1024 * 1024, incr, incr.size()},
      {"in chunks, over the limit: only its size", incr, 256 * 1024, "", incr.size()},
  };
  auto cb = makeClipboardFacility();
  tovi_test::ClipboardSeen seen;
  size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(cb->watch(c.limit, seen.sink()));
    copyElsewhere(c.text);
    auto got = seen.next(index++);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->second, c.wantSize);
    EXPECT_TRUE(got->first == c.want) << got->first.size() << " bytes";
  }
}

TEST_F(XClipboardTest, TextSetHereIsReadByOtherProgramsAndNotReportedBack) {
  auto cb = makeClipboardFacility();
  tovi_test::ClipboardSeen seen;
  ASSERT_TRUE(cb->watch(1 << 20, seen.sink()));

  const std::string text = cjk(666);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(cb->setText(text));
  const std::string back = pasteElsewhere("UTF8_STRING");
  const auto ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start);
  EXPECT_TRUE(back == text) << back.size() << " bytes back";
  std::printf("666 CJK characters set and read back by xclip in %.1f ms\n", ms.count());

  EXPECT_EQ(pasteElsewhere("TEXT"), text);
  const std::string targets = pasteElsewhere("TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  ASSERT_TRUE(cb->setText("caf\xC3\xA9 \xE4\xB8\x96"));
  EXPECT_EQ(pasteElsewhere("STRING"), "caf\xE9 ?");  // Latin-1, '?' beyond it
  ASSERT_TRUE(cb->setText(""));
  EXPECT_EQ(pasteElsewhere("UTF8_STRING"), "");

  // Reports come in order: the first one after our own texts is the other program's.
  copyElsewhere("theirs");
  auto got = seen.next(0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "theirs");
  EXPECT_EQ(pasteElsewhere("UTF8_STRING"), "theirs");  // ours is no longer served
}

TEST_F(XClipboardTest, NothingIsReadWhileNotWatched) {
  auto cb = makeClipboardFacility();
  tovi_test::ClipboardSeen seen;
  ASSERT_TRUE(cb->watch(1024, seen.sink()));
  cb->unwatch();
  copyElsewhere("secret");
  ASSERT_EQ(pasteElsewhere("UTF8_STRING"), "secret");
  // The server sent the news of the new owner before it answered the paste above; a text
  // set here passes through the facility's thread after that news.
  ASSERT_TRUE(cb->setText("mine"));
  ASSERT_TRUE(cb->watch(1024, seen.sink()));
  copyElsewhere("later");
  auto got = seen.next(0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "later");
}

TEST_F(XClipboardTest, TooLongATextIsNotTaken) {
  auto cb = makeClipboardFacility();
  EXPECT_FALSE(cb->setText(std::string(256 * 1024 + 1, 'a')));
  EXPECT_TRUE(cb->setText(std::string(256 * 1024, 'a')));
  EXPECT_EQ(pasteElsewhere("UTF8_STRING").size(), 256u * 1024);
}

TEST(XClipboard, NoDisplayMeansNoClipboard) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  setenv("DISPLAY", ":65000", 1);
  auto cb = makeClipboardFacility();
  EXPECT_FALSE(cb->watch(1024, [](std::string, size_t) {}));
  EXPECT_FALSE(cb->setText("x"));
  if (saved) setenv("DISPLAY", keep.c_str(), 1);
}

}  // namespace
