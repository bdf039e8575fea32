// Shared by the tests that run under Wine: the helper programs beside the test, processes
// by id, UTF-8 and wide text, a fresh folder per test.
#pragma once

#include "win.h"
// windows.h first.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common.h"
#include "config.h"
#include "platform.h"
#include "wait_until.h"

namespace tovi_test {

// A program built beside the test programs (win_helper.exe, standin/ffmpeg.exe).
inline std::string besideTests(const std::string& name) {
  return tovi::exeDir() + "\\" + name;
}

inline bool processAlive(unsigned long pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return false;
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

inline void killProcess(unsigned long pid) {
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return;
  TerminateProcess(h, 9);
  WaitForSingleObject(h, 5000);
  CloseHandle(h);
}

// A new empty folder under the temporary folder, named after the running test; name
// may add characters outside ASCII.
inline std::filesystem::path freshFolder(const std::string& extra = "") {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::filesystem::path p =
      std::filesystem::temp_directory_path() /
      tovi::pathOf(std::string("tovi_") + info->test_suite_name() + "_" + info->name() + extra);
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  std::filesystem::create_directories(p);
  return p;
}

// Reads a whole child's standard output.
inline std::string readAll(tovi::ChildProcess& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    const long n = c.read(buf, sizeof buf);
    if (n <= 0) break;
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

// Stands in for the P-256 key, which needs the crypto library: text that starts with
// "key-" is a key.
class TextKeys : public tovi::AgentKeySource {
 public:
  bool load(const std::string& stored) override {
    key_ = stored;
    return stored.rfind("key-", 0) == 0;
  }
  std::string generate(std::string&) override { return key_ = "key-" + tovi::randB64(8); }
  std::string pubB64() const override { return "pub-" + key_; }
  std::string sign(std::string_view text) const override { return key_ + ":" + std::string(text); }

 private:
  std::string key_;
};

}  // namespace tovi_test
