// Child processes, the job that ends them with the agent, and one agent per logon session,
// run for real under Wine with the helper program.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "win_test_util.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using tovi_test::besideTests;
using tovi_test::processAlive;
using tovi_test::readAll;
using tovi_test::waitUntil;

std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

StartResult startHelper(std::vector<std::string> args, bool pipe = true, bool err = false) {
  ProcessLaunch launch;
  launch.path = besideTests("win_helper.exe");
  launch.args = std::move(args);
  launch.pipeStdout = pipe;
  launch.captureStderr = err;
  return startProcess(launch);
}

TEST(WinProcess, AwkwardArgumentsArriveUnchanged) {
  const std::vector<std::string> awkward = {
      "plain",
      "",
      " ",
      "two words",
      "\"",
      "\\",
      "a\\\\b",
      "trailing\\",
      "end\\\\",
      "say \"hi\"",
      "\\\"",
      "a\tb",
      "%PATH%",
      "^&|<>()",
      "caf\xc3\xa9",
      "\xe4\xb8\xad",
      "\xf0\x9f\x98\x80 smile",
      "-i desktop",
      "x\"y\\\"z",
      "\\\\server\\share\\",
  };
  std::vector<std::string> args = {"args"};
  args.insert(args.end(), awkward.begin(), awkward.end());
  auto r = startHelper(args);
  ASSERT_TRUE(r.child) << r.error;
  std::istringstream lines(readAll(*r.child));
  EXPECT_EQ(r.child->wait(), 0);
  std::vector<std::string> split, crt;
  bool second = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "--") {
      second = true;
      continue;
    }
    (second ? crt : split).push_back(unhex(line));
  }
  EXPECT_EQ(split, awkward) << "as CommandLineToArgvW splits the line";
  EXPECT_EQ(crt, awkward) << "as the C runtime splits the line";
}

TEST(WinProcess, ExitStatusAndStandardError) {
  for (int code : {0, 3, 255}) {
    auto r = startHelper({"exit", std::to_string(code)}, false, true);
    ASSERT_TRUE(r.child) << r.error;
    EXPECT_EQ(r.child->wait(), code);
    EXPECT_EQ(r.child->stderrText(), "leaving " + std::to_string(code));
  }
}

TEST(WinProcess, StandardOutputPipeCarriesEveryByte) {
  constexpr size_t n = 300000;  // more than a pipe holds
  auto r = startHelper({"out", std::to_string(n)});
  ASSERT_TRUE(r.child) << r.error;
  const std::string out = readAll(*r.child);
  EXPECT_EQ(r.child->wait(), 0);
  ASSERT_EQ(out.size(), n);
  for (size_t i = 0; i < n; ++i)
    ASSERT_EQ(static_cast<unsigned char>(out[i]), i % 251) << "at " << i;
}

TEST(WinProcess, KillEndsTheChildAndReadSeesTheEnd) {
  auto r = startHelper({"sleep"});
  ASSERT_TRUE(r.child) << r.error;
  r.child->kill();
  EXPECT_EQ(r.child->wait(), -1);
  uint8_t b[16];
  EXPECT_EQ(r.child->read(b, sizeof b), 0);
  r.child->kill();  // again: harmless
}

TEST(WinProcess, MissingProgramIsAnError) {
  ProcessLaunch launch;
  launch.path = "tovi-no-such-program.exe";
  const auto r = startProcess(launch);
  EXPECT_FALSE(r.child);
  EXPECT_NE(r.error.find("not found"), std::string::npos) << r.error;
}

// The helper starts a sleeping child and ends abruptly; the child tells its id.
unsigned long orphanOf(bool dieWithAgent, const std::filesystem::path& pidFile) {
  auto r = startHelper({"spawn", dieWithAgent ? "1" : "0", textOf(pidFile)}, false, true);
  EXPECT_TRUE(r.child) << r.error;
  if (!r.child) return 0;
  EXPECT_EQ(r.child->wait(), 0) << r.child->stderrText();
  unsigned long pid = 0;
  std::ifstream(pidFile) >> pid;
  return pid;
}

TEST(WinProcess, ChildrenDieWithTheAgentUnlessTheyMustOutliveIt) {
  const auto dir = tovi_test::freshFolder();
  const unsigned long tied = orphanOf(true, dir / "tied.pid");
  ASSERT_NE(tied, 0u);
  EXPECT_TRUE(waitUntil([&] { return !processAlive(tied); }, 10s))
      << "a capture child outlived the agent";

  const unsigned long browser = orphanOf(false, dir / "browser.pid");
  ASSERT_NE(browser, 0u);
  // The tied child was gone by now; this one must not follow.
  EXPECT_FALSE(waitUntil([&] { return !processAlive(browser); }, 1500ms))
      << "a browser started by the agent ended with it";
  tovi_test::killProcess(browser);
}

std::string instanceSeenByAnotherProcess() {
  auto r = startHelper({"instance"});
  EXPECT_TRUE(r.child) << r.error;
  if (!r.child) return "";
  std::string got = readAll(*r.child);
  EXPECT_EQ(r.child->wait(), 0);
  return got;
}

TEST(WinInstance, OneAgentPerLogonSession) {
  // Nothing in this program holds the name yet: a helper is alone (and lets it go).
  EXPECT_EQ(instanceSeenByAnotherProcess(), "alone\n");
  EXPECT_TRUE(singleInstance(""));
  EXPECT_EQ(instanceSeenByAnotherProcess(), "second\n");
  EXPECT_EQ(instanceSeenByAnotherProcess(), "second\n");
}

}  // namespace
}  // namespace tovi
