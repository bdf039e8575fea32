// A small program the Windows tests start as a child. Modes (first argument):
//   args ...        prints each argument it got, hex-encoded UTF-8, one per line: first as
//                   CommandLineToArgvW splits the command line, then "--", then as the C
//                   runtime gave them to wmain
//   exit N          writes "leaving N" to standard error and ends with status N
//   out N           writes N bytes (i % 251) to standard output
//   sleep [FILE]    writes its process id to FILE, then waits forever
//   spawn 1|0 FILE  starts "sleep FILE" with dieWithAgent 1 or 0, waits until FILE holds
//                   the child's id and ends at once (without cleaning up, as a crash would)
//   err N           writes N bytes (i % 251) to standard error
//   tree FILE       starts "sleep FILE" as a plain child, waits until FILE holds its id,
//                   then waits forever
//   hold FILE       as tree, but the child inherits standard error; writes "held" to
//                   standard error and ends
//   leak HANDLE     writes "leak" to the handle with that value (hexadecimal), if it has it
//   instance        prints "alone" or "second" (the single-instance test)
//   tray FILE       runs the tray menu over the real notification icon; the stopped
//                   video and the exit status are appended to FILE
#include "win.h"
// windows.h first.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common.h"
#include "common/clock.h"
#include "platform.h"
#include "tray.h"

using namespace tovi;

namespace {

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

void appendLine(const std::wstring& file, const std::string& line) {
  std::ofstream(std::filesystem::path(file), std::ios::app) << line << "\n";
}

// Starts "win_helper sleep FILE" with CreateProcessW; with holdErr the child inherits this
// program's standard error. Returns once FILE holds the child's id.
bool startSleeper(const std::wstring& file, bool holdErr) {
  std::wstring cmd = L"win_helper.exe sleep \"" + file + L"\"";
  const std::wstring app = win::widen(exeDir() + "\\win_helper.exe");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (holdErr) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, holdErr, 0, nullptr, nullptr, &si,
                      &pi))
    return false;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  for (int i = 0; i < 1000 && !std::filesystem::exists(std::filesystem::path(file)); ++i) Sleep(10);
  Sleep(50);  // the id is written in full
  return true;
}

int runTray(const std::wstring& file) {
  static auto facility = makeTrayFacility();
  TrayHub hub;
  hub.code = [] { return std::pair{std::string(), Clock::time_point{}}; };
  hub.newCode = [] {};
  hub.online = [] { return true; };
  hub.setOnChange = [](std::function<void()>) {};
  hub.now = [] { return realClock().now(); };
  // Threads that keep using objects, as the agent's do: returning from main while they
  // run is what the orderly end avoids.
  std::thread([] {
    for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }).detach();
  Tray tray(*facility,
            TrayDeps{hub, [] { return 0; }, [file] { appendLine(file, "video stopped"); },
                     [] { return std::string("http://127.0.0.1:1/"); }, [](const std::string&) {},
                     [file](int code) {
                       appendLine(file, "exit " + std::to_string(code));
                       std::_Exit(code);
                     }});
  tray.run();
  appendLine(file, "returned from run");
  return 3;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // bytes as written, no CR before LF
  _setmode(_fileno(stderr), _O_BINARY);
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"args") {
    int n = 0;
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 2; i < n; ++i) std::printf("%s\n", hex(win::narrow(split[i])).c_str());
    LocalFree(split);
    std::printf("--\n");
    for (int i = 2; i < argc; ++i) std::printf("%s\n", hex(win::narrow(argv[i])).c_str());
    return 0;
  }
  if (mode == L"exit" && argc > 2) {
    const int code = _wtoi(argv[2]);
    std::fprintf(stderr, "leaving %d", code);
    return code;
  }
  if (mode == L"out" && argc > 2) {
    const long n = _wtol(argv[2]);
    std::string buf(static_cast<size_t>(n), '\0');
    for (long i = 0; i < n; ++i) buf[static_cast<size_t>(i)] = static_cast<char>(i % 251);
    std::fwrite(buf.data(), 1, buf.size(), stdout);
    return 0;
  }
  if (mode == L"sleep") {
    if (argc > 2) appendLine(argv[2], std::to_string(GetCurrentProcessId()));
    Sleep(INFINITE);
    return 0;
  }
  if (mode == L"spawn" && argc > 3) {
    ProcessLaunch launch;
    launch.path = exeDir() + "\\win_helper.exe";
    launch.args = {"sleep", win::narrow(argv[3])};
    launch.dieWithAgent = std::wstring(argv[2]) == L"1";
    auto r = startProcess(launch);
    if (!r.child) {
      std::fprintf(stderr, "%s\n", r.error.c_str());
      return 1;
    }
    for (int i = 0; i < 1000 && !std::filesystem::exists(std::filesystem::path(argv[3])); ++i)
      Sleep(10);
    Sleep(50);  // the id is written in full
    ExitProcess(0);
  }
  if (mode == L"err" && argc > 2) {
    const long n = _wtol(argv[2]);
    std::string buf(static_cast<size_t>(n), '\0');
    for (long i = 0; i < n; ++i) buf[static_cast<size_t>(i)] = static_cast<char>(i % 251);
    std::fwrite(buf.data(), 1, buf.size(), stderr);
    return 0;
  }
  if ((mode == L"tree" || mode == L"hold") && argc > 2) {
    const bool hold = mode == L"hold";
    if (!startSleeper(argv[2], hold)) return 1;
    if (hold) {
      std::fprintf(stderr, "held");
      std::fflush(stderr);
      return 0;
    }
    Sleep(INFINITE);
    return 0;
  }
  if (mode == L"leak" && argc > 2) {
    const auto h = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(wcstoull(argv[2], nullptr, 16)));
    DWORD n = 0;
    WriteFile(h, "leak", 4, &n, nullptr);
    return 0;
  }
  if (mode == L"instance") {
    std::printf("%s\n", singleInstance("") ? "alone" : "second");
    return 0;
  }
  if (mode == L"tray" && argc > 2) return runTray(argv[2]);
  return 2;
}
