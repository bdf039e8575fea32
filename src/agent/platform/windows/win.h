// Helpers shared by the files of the Windows platform layer (not part of the seam).
//
// Seven procedures (SendInput, SetProcessDpiAwarenessContext, SetProcessDPIAware,
// GetSystemMetrics, SetThreadExecutionState, CreateMutexW, ShellExecuteW) are bound
// by name on first use, their library loaded at that moment; the rest (files, child
// processes, the notification icon) are ordinary imports.
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace tovi::win {

constexpr intptr_t kDpiPerMonitorAwareV2 = -4;
constexpr int kSmCxScreen = 0;
constexpr int kSmCyScreen = 1;
constexpr int kSmCxSmIcon = 49;
constexpr int kSmCySmIcon = 50;
constexpr DWORD kEsContinuous = 0x80000000;
constexpr DWORD kEsSystemRequired = 0x00000001;
constexpr DWORD kErrorAlreadyExists = 183;
constexpr int kSwShowNormal = 1;
constexpr DWORD kCreateNoWindow = 0x08000000;
constexpr int kInputRecordSize = 40;
constexpr const wchar_t* kMutexName = L"Local\\ToviRemoteAgent";

std::wstring widen(std::string_view s);
std::string narrow(std::wstring_view w);
bool hasNul(std::string_view s);
// The system's message for an error code, without the final line break.
std::string errorText(DWORD code);
bool isSeparator(wchar_t c);
bool fileExists(const std::wstring& path);

// ---------------------------------------------------------------- bound procedures

// One procedure found by name in its system library on first use. The library is
// loaded from the system folder only, so a file of the same name elsewhere is
// never picked up. A missing library or procedure gives null.
template <class Fn>
class Bound {
 public:
  Bound(const wchar_t* lib, const char* name) : lib_(lib), name_(name) {}
  Fn get() {
    std::call_once(once_, [this] {
      HMODULE m = LoadLibraryExW(lib_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (m == nullptr) return;
      FARPROC p = GetProcAddress(m, name_);
      if (p != nullptr) fn_ = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
    });
    return fn_;
  }

 private:
  const wchar_t* lib_;
  const char* name_;
  std::once_flag once_;
  Fn fn_ = nullptr;
};

using SendInputFn = UINT(WINAPI*)(UINT, void*, int);
using SetDpiContextFn = BOOL(WINAPI*)(void*);
using SetDpiAwareFn = BOOL(WINAPI*)();
using GetSystemMetricsFn = int(WINAPI*)(int);
using SetThreadExecutionStateFn = DWORD(WINAPI*)(DWORD);
using CreateMutexWFn = HANDLE(WINAPI*)(SECURITY_ATTRIBUTES*, BOOL, const wchar_t*);
using ShellExecuteWFn = HINSTANCE(WINAPI*)(HWND, const wchar_t*, const wchar_t*, const wchar_t*,
                                           const wchar_t*, INT);

extern Bound<SendInputFn> procSendInput;
extern Bound<SetDpiContextFn> procSetDpiContext;
extern Bound<SetDpiAwareFn> procSetDpiAware;
extern Bound<GetSystemMetricsFn> procGetSystemMetrics;
extern Bound<SetThreadExecutionStateFn> procSetExecState;
extern Bound<CreateMutexWFn> procCreateMutexW;
extern Bound<ShellExecuteWFn> procShellExecuteW;

int systemMetric(int index);

// Opens addresses with `shell`, in order, on a thread of its own that has COM initialised
// apartment-threaded: ShellExecuteW may hand an address to a handler that is a COM object.
// A caller never waits; while 16 addresses wait, a new one is dropped. The thread starts
// with the first address and uses the opener until the process ends, so an opener lives
// as long as the process. openURL has one over ShellExecuteW.
class ShellOpener {
 public:
  explicit ShellOpener(ShellExecuteWFn shell);
  ~ShellOpener();
  ShellOpener(const ShellOpener&) = delete;
  ShellOpener& operator=(const ShellOpener&) = delete;
  void open(std::wstring url);

 private:
  struct Impl;
  Impl* impl_;
};

// Starts app with the given command line. Only the handles in `inherit` reach
// the child, whatever other threads are creating at the same moment.
bool createProcess(const std::wstring& app, std::wstring cmd, DWORD flags, bool hidden, HANDLE in,
                   HANDLE out, HANDLE err, PROCESS_INFORMATION& pi, DWORD& error);

}  // namespace tovi::win
