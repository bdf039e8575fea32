// Opening addresses with the user's browser and folders in the file manager.
#include "win.h"
// windows.h first.
#include <shellapi.h>

#include "common.h"
#include "platform.h"

namespace tovi {

using namespace win;

void openURL(const std::string& url) {
  auto shell = procShellExecuteW.get();
  if (shell == nullptr || hasNul(url)) return;
  const std::wstring wurl = widen(url);
  shell(nullptr, L"open", wurl.c_str(), nullptr, nullptr, kSwShowNormal);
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
