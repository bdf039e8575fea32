#include "win.h"

#include <climits>

namespace tovi::win {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  if (s.size() > static_cast<size_t>(INT_MAX)) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(std::wstring_view w) {
  if (w.empty()) return {};
  if (w.size() > static_cast<size_t>(INT_MAX)) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr,
                      nullptr);
  return s;
}

bool hasNul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The system's message for an error code, without the final line break.
std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

Bound<SendInputFn> procSendInput{L"user32.dll", "SendInput"};
Bound<SetDpiContextFn> procSetDpiContext{L"user32.dll", "SetProcessDpiAwarenessContext"};
Bound<SetDpiAwareFn> procSetDpiAware{L"user32.dll", "SetProcessDPIAware"};
Bound<GetSystemMetricsFn> procGetSystemMetrics{L"user32.dll", "GetSystemMetrics"};
Bound<SetThreadExecutionStateFn> procSetExecState{L"kernel32.dll", "SetThreadExecutionState"};
Bound<CreateMutexWFn> procCreateMutexW{L"kernel32.dll", "CreateMutexW"};
Bound<ShellExecuteWFn> procShellExecuteW{L"shell32.dll", "ShellExecuteW"};

int systemMetric(int index) {
  auto fn = procGetSystemMetrics.get();
  return fn != nullptr ? fn(index) : 0;
}

bool isSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool fileExists(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace tovi::win
