// Opening addresses with the user's browser and folders in the file manager.
#include "win.h"
// windows.h first.
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <thread>

#include "chan.h"
#include "common.h"
#include "platform.h"

namespace tovi {

using namespace win;

namespace {

std::atomic<ShellExecuteWFn> shellOverride{nullptr};

// Addresses waiting for the shell thread; a caller never waits, so a full queue drops.
Chan<std::wstring>& shellQueue() {
  static Chan<std::wstring> q(16);
  return q;
}

// ShellExecuteW may hand an address to a handler that is a COM object, which needs an
// apartment-threaded thread with COM initialised: one such thread opens every address.
void startShellThread() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::thread([] {
      CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      for (;;) {
        const std::wstring url = shellQueue().take();
        ShellExecuteWFn shell = shellOverride.load();
        if (shell == nullptr) shell = procShellExecuteW.get();
        if (shell != nullptr) shell(nullptr, L"open", url.c_str(), nullptr, nullptr, kSwShowNormal);
      }
    }).detach();
  });
}

}  // namespace

namespace win {
void setShellExecuteForTest(ShellExecuteWFn fn) {
  shellOverride.store(fn);
}
}  // namespace win

void openURL(const std::string& url) {
  if (hasNul(url)) return;
  startShellThread();
  shellQueue().tryPut(widen(url));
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
