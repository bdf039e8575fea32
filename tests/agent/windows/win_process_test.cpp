// Child processes, the job that ends them with the agent, and one agent per logon session,
// run for real under Wine with the helper program.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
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

// Starts win_helper.exe in the mode its first argument names and checks what the parent sees:
// arguments, exit status, output, inherited handles and lifetime. Most tests go through
// startHelper, whose result holds a child or an error text, so r.child is tested before use. The
// helper returns arguments as hex lines, so tabs, quotes and UTF-8 bytes survive line-by-line
// reading. Process ids of grandchildren travel through files, and tests kill those that may
// outlive their parent.
std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// By default standard output is piped, standard error is not captured and the child is tied to
// this process. Tests that never read the output turn the pipe off.
StartResult startHelper(std::vector<std::string> args, bool pipe = true, bool err = false,
                        bool dieWithAgent = true) {
  ProcessLaunch launch;
  launch.dieWithAgent = dieWithAgent;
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
  // The helper prints the list twice, split by two different parsers, with "--" between them. An
  // empty argument is an empty line, which unhex turns back into an empty string.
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
  // 255 has to stay distinct from -1, which wait() returns for a killed child.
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
  // Reading comes before wait(): with more data than the pipe holds, the helper blocks until
  // someone reads and would never exit.
  const std::string out = readAll(*r.child);
  EXPECT_EQ(r.child->wait(), 0);
  ASSERT_EQ(out.size(), n);
  // 251 shares no factor with power-of-two buffer sizes, so lost or repeated blocks show: dropping
  // 4096 bytes shifts the pattern by 80. ASSERT stops at the first wrong byte instead of reporting
  // thousands.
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

TEST(WinProcess, StandardErrorKeepsTheLast64KiB) {
  constexpr size_t n = 200000;
  auto r = startHelper({"err", std::to_string(n)}, false, true);
  ASSERT_TRUE(r.child) << r.error;
  EXPECT_EQ(r.child->wait(), 0);
  std::string want;
  // The kept part starts at byte 134464, whose value is 179, so keeping the first 64 KiB instead
  // of the last would not match.
  for (size_t i = n - 65536; i < n; ++i) want += static_cast<char>(i % 251);
  const std::string got = r.child->stderrText();
  ASSERT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "not the last bytes written";
}

// Gives 0 while the file is missing or holds no number yet, so callers can poll for a non-zero id.
unsigned long pidIn(const std::filesystem::path& file) {
  unsigned long pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

TEST(WinProcess, KillReachesTheChildsOwnChildren) {
  const auto file = tovi_test::freshFolder() / "grandchild.pid";
  auto r = startHelper({"tree", textOf(file)}, false);
  ASSERT_TRUE(r.child) << r.error;
  ASSERT_TRUE(waitUntil([&] { return pidIn(file) != 0; }, 10s));
  const unsigned long grandchild = pidIn(file);
  ASSERT_TRUE(processAlive(grandchild));
  r.child->kill();
  EXPECT_EQ(r.child->wait(), -1);
  const bool gone = waitUntil([&] { return !processAlive(grandchild); }, 5s);
  // Ends a survivor before the failure is reported, so that no stray process stays behind.
  if (!gone) tovi_test::killProcess(grandchild);
  EXPECT_TRUE(gone) << "the child's child outlived the kill";
}

// The child leaves a grandchild that holds its standard error: wait() still ends, after a
// short grace; a grandchild in the child's job ends with the child.
TEST(WinProcess, WaitEndsThoughAGrandchildHoldsStandardError) {
  for (bool dieWithAgent : {true, false}) {
    SCOPED_TRACE(dieWithAgent ? "in a job" : "outside any job");
    const auto file = tovi_test::freshFolder(dieWithAgent ? "_job" : "_free") / "grandchild.pid";
    auto r = startHelper({"hold", textOf(file)}, false, true, dieWithAgent);
    ASSERT_TRUE(r.child) << r.error;
    // wait() runs on another thread so that a stuck call shows up as a timeout instead of hanging
    // the test.
    auto waited = std::async(std::launch::async, [&] { return r.child->wait(); });
    const bool ended = waited.wait_for(10s) == std::future_status::ready;
    const unsigned long grandchild = pidIn(file);
    ASSERT_NE(grandchild, 0u);
    // Must be read before killProcess, which would make both cases look the same.
    const bool alive = processAlive(grandchild);
    tovi_test::killProcess(grandchild);  // lets a stuck wait end
    ASSERT_TRUE(ended) << "wait() waits for the grandchild";
    EXPECT_EQ(waited.get(), 0);
    EXPECT_EQ(r.child->stderrText(), "held");
    EXPECT_EQ(alive, !dieWithAgent);
  }
}

TEST(WinProcess, OnlyTheStandardHandlesReachTheChild) {
  // An inheritable handle the agent made for something else.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  ASSERT_TRUE(CreatePipe(&readEnd, &writeEnd, &sa, 0));
  char hex[32];
  // An inherited handle has the same value in the child, so the number is all the helper needs to
  // try a write.
  std::snprintf(hex, sizeof hex, "%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(writeEnd)));
  // Covers a launch without redirected output and one with both streams captured.
  for (bool capture : {false, true}) {
    auto r = startHelper({"leak", hex}, capture, capture);
    ASSERT_TRUE(r.child) << r.error;
    if (capture) readAll(*r.child);
    EXPECT_EQ(r.child->wait(), 0);
  }
  DWORD avail = 0;
  // Peeking returns at once, where a read from the empty pipe would block.
  ASSERT_TRUE(PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr));
  EXPECT_EQ(avail, 0u) << "a child wrote to a handle it should not have";
  // A child started the plain way with inheritance gets it, and the helper's write lands.
  std::wstring cmd = L"win_helper.exe leak " + win::widen(hex);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // TRUE turns on handle inheritance. CreateProcessW may write into the command line, hence the
  // mutable buffer from data().
  ASSERT_TRUE(CreateProcessW(win::widen(besideTests("win_helper.exe")).c_str(), cmd.data(), nullptr,
                             nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  ASSERT_TRUE(PeekNamedPipe(readEnd, nullptr, 0, nullptr, &avail, nullptr));
  // This is the counter-check: without it, the zero above could also mean that the helper never
  // writes anything.
  EXPECT_EQ(avail, 4u);
  CloseHandle(readEnd);
  CloseHandle(writeEnd);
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
  // The helper plays the agent here, and standard error is captured to explain a failed start.
  auto r = startHelper({"spawn", dieWithAgent ? "1" : "0", textOf(pidFile)}, false, true);
  EXPECT_TRUE(r.child) << r.error;
  if (!r.child) return 0;
  EXPECT_EQ(r.child->wait(), 0) << r.child->stderrText();
  unsigned long pid = 0;
  // Read once without polling, so the helper must have the id written by the time it ends. The
  // result is 0 if there is none.
  std::ifstream(pidFile) >> pid;
  return pid;
}

TEST(WinProcess, ChildrenDieWithTheAgentUnlessTheyMustOutliveIt) {
  const auto dir = tovi_test::freshFolder();
  const unsigned long tied = orphanOf(true, dir / "tied.pid");
  ASSERT_NE(tied, 0u);
  EXPECT_TRUE(waitUntil([&] { return !processAlive(tied); }, 10s))
      << "a capture child outlived the agent";

  // A pass takes the full 1.5 seconds, since the wait below has to run out with the process still
  // alive.
  const unsigned long browser = orphanOf(false, dir / "browser.pid");
  ASSERT_NE(browser, 0u);
  // The tied child was gone by now; this one must not follow.
  EXPECT_FALSE(waitUntil([&] { return !processAlive(browser); }, 1500ms))
      << "a browser started by the agent ended with it";
  tovi_test::killProcess(browser);
}

// Returns an empty string if the helper cannot start, which matches neither expected answer.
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
  // This process holds the name from here on, so the order of the checks matters.
  EXPECT_TRUE(singleInstance(""));
  EXPECT_EQ(instanceSeenByAnotherProcess(), "second\n");
  // Asked again to show that a refused helper does not release the name when it exits.
  EXPECT_EQ(instanceSeenByAnotherProcess(), "second\n");
}

}  // namespace
}  // namespace tovi
