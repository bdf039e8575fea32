// Opening addresses with the user's browser and folders in the file manager.
#include "win.h"
// windows.h first.
#include <objbase.h>
#include <shellapi.h>

#include <thread>

#include "chan.h"
#include "common.h"
#include "platform.h"

namespace tovi {

using namespace win;

namespace win {

struct ShellOpener::Impl {
  explicit Impl(ShellExecuteWFn fn) : shell(fn) {}
  ShellExecuteWFn shell;
  Chan<std::wstring> queue{16};
  std::once_flag started;
};

ShellOpener::ShellOpener(ShellExecuteWFn shell) : impl_(new Impl(shell)) {}

// Its thread may still use impl_ while the process ends: impl_ is never freed.
ShellOpener::~ShellOpener() = default;

void ShellOpener::open(std::wstring url) {
  Impl* impl = impl_;
  std::call_once(impl->started, [impl] {
    std::thread([impl] {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      for (;;) {
        const std::wstring u = impl->queue.take();
        impl->shell(nullptr, L"open", u.c_str(), nullptr, nullptr, kSwShowNormal);
      }
    }).detach();
  });
  impl->queue.tryPut(std::move(url));
}

}  // namespace win

namespace {

HINSTANCE WINAPI systemShellExecute(HWND w, const wchar_t* verb, const wchar_t* file,
                                    const wchar_t* params, const wchar_t* dir, INT show) {
  ShellExecuteWFn fn = procShellExecuteW.get();
  return fn != nullptr ? fn(w, verb, file, params, dir, show) : nullptr;
}

}  // namespace

void openURL(const std::string& url) {
  if (hasNul(url)) return;
  static ShellOpener opener(&systemShellExecute);
  opener.open(widen(url));
}

void openFolder(const std::string& path) {
  if (hasNul(path)) return;
  // The file manager from the Windows folder, never a file of that name elsewhere.
  wchar_t windir[MAX_PATH + 1];
  const UINT n = GetWindowsDirectoryW(windir, MAX_PATH);
  if (n == 0 || n > MAX_PATH) return;
  std::wstring app(windir, n);
  if (!isSeparator(app.back())) app += L'\\';
  app += L"explorer.exe";
  std::wstring cmd;
  appendWindowsArg(cmd, L"explorer.exe");
  appendWindowsArg(cmd, widen(path));
  PROCESS_INFORMATION pi{};
  DWORD err = 0;
  if (createProcess(app, cmd, 0, false, nullptr, nullptr, nullptr, pi, err)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace tovi
