// The Windows layer: every call of the agent into the Windows API.
//
// Seven procedures (SendInput, SetProcessDpiAwarenessContext, SetProcessDPIAware,
// GetSystemMetrics, SetThreadExecutionState, CreateMutexW, ShellExecuteW) are bound
// by name on first use, their library loaded at that moment; the rest (files, child
// processes, the notification icon) are ordinary imports.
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
// windows.h first.
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "log.h"
#include "platform.h"
#include "tray.h"

namespace tovi::assets {
std::string_view trayIco();
}

namespace tovi {

#ifdef _WIN64
// rawInput is the INPUT record of 64-bit Windows, field for field.
static_assert(sizeof(INPUT) == sizeof(rawInput));
static_assert(offsetof(INPUT, mi) == offsetof(rawInput, U));
static_assert(offsetof(INPUT, mi.dx) == offsetof(rawInput, U.mi.dx));
static_assert(offsetof(INPUT, mi.mouseData) == offsetof(rawInput, U.mi.mouseData));
static_assert(offsetof(INPUT, mi.dwFlags) == offsetof(rawInput, U.mi.dwFlags));
static_assert(offsetof(INPUT, mi.dwExtraInfo) == offsetof(rawInput, U.mi.dwExtraInfo));
static_assert(offsetof(INPUT, ki.wVk) == offsetof(rawInput, U.ki.wVk));
static_assert(offsetof(INPUT, ki.wScan) == offsetof(rawInput, U.ki.wScan));
static_assert(offsetof(INPUT, ki.dwFlags) == offsetof(rawInput, U.ki.dwFlags));
static_assert(offsetof(INPUT, ki.dwExtraInfo) == offsetof(rawInput, U.ki.dwExtraInfo));
static_assert(MOUSEEVENTF_ABSOLUTE == 0x8000 && KEYEVENTF_UNICODE == 0x0004);
#endif

namespace {

// ---------------------------------------------------------------- constants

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

// ---------------------------------------------------------------- text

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

// ---------------------------------------------------------------- private files

// A security descriptor that gives the current user alone full access (for a
// folder, inherited by everything created in it): the counterpart of modes 0700
// and 0600.
class PrivateSecurity {
 public:
  explicit PrivateSecurity(bool folder) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    wchar_t* sid = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      const std::wstring sddl =
          std::wstring(folder ? L"D:P(A;OICI;FA;;;" : L"D:P(A;;FA;;;") + sid + L")";
      LocalFree(sid);
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                                nullptr))
        sd_ = nullptr;
    }
    CloseHandle(token);
  }
  ~PrivateSecurity() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  // Null (the inherited default) when the descriptor could not be built.
  SECURITY_ATTRIBUTES* attrs() {
    if (sd_ == nullptr) return nullptr;
    sa_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd_, FALSE};
    return &sa_;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

bool isSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// ---------------------------------------------------------------- child processes

// Quotes one argument so that the standard command-line parser of Windows
// programs (CommandLineToArgvW, the C runtime) gives it back unchanged.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  if (!cmd.empty()) cmd += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');  // escape the run and the quote
    } else {
      cmd.append(backslashes, L'\\');
    }
    backslashes = 0;
    cmd += c;
  }
  cmd.append(backslashes * 2, L'\\');  // the closing quote must stay a quote
  cmd += L'"';
}

bool fileExists(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A bare program name is looked up in PATH only (never in the current folder);
// a name with a folder part is used as it is.
std::wstring resolveProgram(const std::wstring& name) {
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return {};
  std::wstring path(n, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      std::wstring full = dir;
      if (!isSeparator(full.back())) full += L'\\';
      full += name;
      if (fileExists(full)) return full;
    }
    start = end + 1;
  }
  return {};
}

// One job object for the agent's children: closing its last handle, which
// happens when the agent ends in any way, kills every process in it.
HANDLE childJob() {
  static HANDLE job = [] {
    HANDLE j = CreateJobObjectW(nullptr, nullptr);
    if (j == nullptr) return j;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
      CloseHandle(j);
      return HANDLE{nullptr};
    }
    return j;
  }();
  return job;
}

void closeIf(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A pipe whose write end the child inherits; the read end stays with the agent.
bool makeOutPipe(HANDLE& readEnd, HANDLE& writeEnd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return false;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  return true;
}

class WinChild final : public ChildProcess {
 public:
  WinChild(HANDLE process, HANDLE out, HANDLE err) : process_(process), out_(out) {
    if (err != nullptr) {
      errThread_ = std::thread([this, err] {
        char buf[4096];
        for (;;) {
          DWORD n = 0;
          if (!ReadFile(err, buf, sizeof buf, &n, nullptr) || n == 0) break;
          std::lock_guard l(mu_);
          errText_.append(buf, n);
        }
        CloseHandle(err);
      });
    }
  }
  ~WinChild() override {
    kill();
    wait();
    closeIf(out_);
    closeIf(process_);
  }
  WinChild(const WinChild&) = delete;
  WinChild& operator=(const WinChild&) = delete;

  long read(uint8_t* buf, size_t n) override {
    if (out_ == nullptr) return -1;
    const DWORD want = n > 1u << 30 ? DWORD{1u << 30} : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(out_, buf, want, &got, nullptr))
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<long>(got);
  }

  void kill() override {
    std::lock_guard l(mu_);
    if (waited_) return;
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT && TerminateProcess(process_, 1))
      killed_ = true;
  }

  int wait() override {
    std::lock_guard w(waitMu_);
    if (!waitDone_) {
      WaitForSingleObject(process_, INFINITE);
      DWORD code = 0;
      const bool known = GetExitCodeProcess(process_, &code) != 0;
      {
        std::lock_guard l(mu_);
        waited_ = true;
        status_ = (known && !killed_ && code <= static_cast<DWORD>(INT_MAX))
                      ? static_cast<int>(code)
                      : -1;
      }
      if (errThread_.joinable()) errThread_.join();
      waitDone_ = true;
    }
    std::lock_guard l(mu_);
    return status_;
  }

  std::string stderrText() override {
    std::lock_guard l(mu_);
    return errText_;
  }

 private:
  HANDLE process_;
  HANDLE out_;
  std::thread errThread_;
  std::mutex mu_;      // errText_, killed_, waited_, status_
  std::mutex waitMu_;  // one waiter at a time
  std::string errText_;
  bool killed_ = false;
  bool waited_ = false;
  bool waitDone_ = false;
  int status_ = -1;
};

// Starts app with the given command line. Only the handles in `inherit` reach
// the child, whatever other threads are creating at the same moment.
bool createProcess(const std::wstring& app, std::wstring cmd, DWORD flags, bool hidden, HANDLE in,
                   HANDLE out, HANDLE err, PROCESS_INFORMATION& pi, DWORD& error) {
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (h == nullptr) continue;
    bool seen = false;
    for (HANDLE o : inherit) seen = seen || o == h;
    if (!seen) inherit.push_back(h);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  std::vector<unsigned char> attrBuf;
  if (!inherit.empty()) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuf.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error = GetLastError();
      return false;
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error = GetLastError();
      DeleteProcThreadAttributeList(list);
      return false;
    }
    si.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  cmd.push_back(L'\0');
  const BOOL ok =
      CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                     flags, nullptr, nullptr, &si.StartupInfo, &pi);
  error = ok ? 0 : GetLastError();
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  return ok != 0;
}

// ---------------------------------------------------------------- tray icon

// Builds an icon of about cx × cy pixels from the bytes of an .ico file: its
// directory is rewritten in the resource form that LookupIconIdFromDirectoryEx
// reads, which picks the best image; that image becomes the icon.
HICON iconFromIco(std::string_view ico, int cx, int cy) {
  auto u8 = [&](size_t at) { return static_cast<unsigned char>(ico[at]); };
  auto u16 = [&](size_t at) { return static_cast<unsigned>(u8(at) | u8(at + 1) << 8); };
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(u16(at)) | static_cast<uint32_t>(u16(at + 2)) << 16;
  };
  if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return nullptr;
  const size_t count = u16(4);
  if (count == 0 || ico.size() < 6 + count * 16) return nullptr;
  // Resource directory: the same 6-byte header, then 14-byte entries ending in an id.
  std::vector<unsigned char> dir(6 + count * 14);
  std::memcpy(dir.data(), ico.data(), 6);
  for (size_t i = 0; i < count; ++i) {
    const size_t src = 6 + i * 16;
    const size_t size = u32(src + 8);
    const size_t offset = u32(src + 12);
    if (offset > ico.size() || size > ico.size() - offset || size == 0) return nullptr;
    unsigned char* e = dir.data() + 6 + i * 14;
    std::memcpy(e, ico.data() + src, 12);
    const auto id = static_cast<uint16_t>(i + 1);
    e[12] = static_cast<unsigned char>(id & 0xFF);
    e[13] = static_cast<unsigned char>(id >> 8);
  }
  const int id = LookupIconIdFromDirectoryEx(dir.data(), TRUE, cx, cy, LR_DEFAULTCOLOR);
  if (id < 1 || static_cast<size_t>(id) > count) return nullptr;
  const size_t src = 6 + static_cast<size_t>(id - 1) * 16;
  const size_t size = u32(src + 8);
  const size_t offset = u32(src + 12);
  std::vector<unsigned char> image(ico.begin() + static_cast<std::ptrdiff_t>(offset),
                                   ico.begin() + static_cast<std::ptrdiff_t>(offset + size));
  return CreateIconFromResourceEx(image.data(), static_cast<DWORD>(image.size()), TRUE, 0x00030000,
                                  cx, cy, LR_DEFAULTCOLOR);
}

// "&" shows a mnemonic in menu titles; doubled it shows itself.
std::wstring menuText(const std::string& title) {
  std::wstring w = widen(title);
  std::wstring out;
  for (wchar_t c : w) {
    if (c == L'&') out += L'&';
    out += c;
  }
  return out;
}

constexpr UINT kMsgNotify = WM_APP + 1;  // from the notification icon
constexpr UINT kMsgApply = WM_APP + 2;   // tooltip or icon changed
constexpr UINT kMsgQuit = WM_APP + 3;    // remove the icon and end the loop
constexpr UINT kMsgMenu = WM_APP + 4;    // an item's title or state changed
constexpr UINT kIconId = 1;
constexpr const wchar_t* kWindowClass = L"ToviRemoteTrayWindow";

// The notification-area icon with its popup menu. The menu model lives under
// mu_ and may be changed from any thread; the icon itself is only touched on the
// thread that runs the message loop, which applies changes as they are posted.
class WinTray final : public TrayFacility {
 public:
  WinTray() = default;
  ~WinTray() override = default;
  WinTray(const WinTray&) = delete;
  WinTray& operator=(const WinTray&) = delete;

  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    {
      std::lock_guard l(mu_);
      onReady_ = std::move(onReady);
      onExit_ = std::move(onExit);
      thread_ = GetCurrentThreadId();
      if (ico_.empty()) ico_ = std::string(assets::trayIco());
    }
    // Make sure this thread has a message queue before anyone posts to it.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);

    HWND hwnd = createWindow();
    if (hwnd == nullptr) logf("tray: window: %s", errorText(GetLastError()).c_str());
    bool quitEarly = false;
    {
      std::lock_guard l(mu_);
      hwnd_ = hwnd;
      quitEarly = quitting_;
    }
    if (quitEarly) {
      // quit() came before the window could take its message.
      if (hwnd != nullptr)
        PostMessageW(hwnd, kMsgQuit, 0, 0);
      else
        PostQuitMessage(0);
    } else if (hwnd != nullptr && !addIcon(hwnd)) {
      // The agent goes on without a tray; should the taskbar appear later the
      // icon is added then.
      logf("tray: cannot add the notification icon");
    }
    // Without a window this loop only waits for quit().
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    removeIcon();
    {
      std::lock_guard l(mu_);
      hwnd_ = nullptr;
      thread_ = 0;
    }
    if (hwnd != nullptr && IsWindow(hwnd)) DestroyWindow(hwnd);
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = nullptr;
    runExit();
  }

  void setIcon(std::string_view ico) override {
    {
      std::lock_guard l(mu_);
      ico_ = std::string(ico);
      iconDirty_ = true;
    }
    post(kMsgApply);
  }

  void setTooltip(const std::string& text) override {
    {
      std::lock_guard l(mu_);
      tip_ = widen(text);
    }
    post(kMsgApply);
  }

  int addItem(const std::string& title, const std::string& /*tooltip: menus show none*/) override {
    std::lock_guard l(mu_);
    const int id = nextId_++;
    items_.push_back(Item{id, menuText(title), false, false});
    return id;
  }

  void disable(int item) override {
    {
      std::lock_guard l(mu_);
      for (auto& it : items_)
        if (it.id == item) it.disabled = true;
    }
    post(kMsgMenu);
  }

  void addSeparator() override {
    std::lock_guard l(mu_);
    items_.push_back(Item{0, L"", false, true});
  }

  void setTitle(int item, const std::string& title) override {
    std::wstring text = menuText(title);
    {
      std::lock_guard l(mu_);
      for (auto& it : items_)
        if (it.id == item) it.title = text;
    }
    post(kMsgMenu);
  }

  void setLeftClick(std::function<void()> cb) override {
    std::lock_guard l(mu_);
    leftClick_ = std::move(cb);
  }

  void setClickHandler(std::function<void(int item)> cb) override {
    std::lock_guard l(mu_);
    onClick_ = std::move(cb);
  }

  void quit() override {
    HWND hwnd = nullptr;
    DWORD thread = 0;
    {
      std::lock_guard l(mu_);
      if (quitting_) return;
      quitting_ = true;
      hwnd = hwnd_;
      thread = thread_;
    }
    if (hwnd != nullptr) {
      // Synchronous, so the icon is gone before the caller ends the process.
      SendMessageW(hwnd, kMsgQuit, 0, 0);
    } else if (thread != 0) {
      PostThreadMessageW(thread, WM_QUIT, 0, 0);
    }
    runExit();
  }

 private:
  struct Item {
    int id;
    std::wstring title;
    bool disabled;
    bool separator;
  };

  static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<WinTray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self != nullptr) return self->handle(hwnd, msg, wp, lp);
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == kMsgNotify) {
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP: {
          std::function<void()> cb;
          {
            std::lock_guard l(mu_);
            cb = leftClick_;
          }
          if (cb)
            cb();
          else
            showMenu(hwnd);
          break;
        }
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          showMenu(hwnd);
          break;
        default:
          break;
      }
      return 0;
    }
    if (msg == kMsgApply) {
      applyChanges(hwnd);
      return 0;
    }
    if (msg == kMsgMenu) {
      updateOpenMenu();
      return 0;
    }
    if (msg == kMsgQuit) {
      removeIcon();
      DestroyWindow(hwnd);
      return 0;
    }
    if (msg == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
      // Explorer restarted (or started after us): the icon must be added again.
      iconShown_ = false;
      if (!quitRequested()) addIcon(hwnd);
      return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
  }

  HWND createWindow() {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WinTray::windowProc;
    wc.hInstance = inst;
    wc.lpszClassName = kWindowClass;
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
    // A top-level window that is never shown: unlike a message-only window it
    // can own the popup menu and hears that the taskbar was re-created.
    return CreateWindowExW(0, kWindowClass, L"Tovi Remote", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                           nullptr, inst, this);
  }

  NOTIFYICONDATAW iconData(HWND hwnd) const {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    return nid;
  }

  // Loads the pending icon image (tray thread only).
  void refreshIconHandle() {
    std::string ico;
    {
      std::lock_guard l(mu_);
      if (!iconDirty_ && icon_ != nullptr) return;
      ico = ico_;
      iconDirty_ = false;
    }
    int cx = systemMetric(kSmCxSmIcon);
    int cy = systemMetric(kSmCySmIcon);
    if (cx <= 0 || cy <= 0) cx = cy = 16;
    HICON fresh = iconFromIco(ico, cx, cy);
    if (fresh == nullptr) return;  // keep the image shown so far
    if (icon_ != nullptr) oldIcons_.push_back(icon_);
    icon_ = fresh;
  }

  void fillTip(NOTIFYICONDATAW& nid) {
    std::lock_guard l(mu_);
    const size_t cap = sizeof nid.szTip / sizeof nid.szTip[0] - 1;
    size_t n = tip_.size() < cap ? tip_.size() : cap;
    if (n > 0 && n < tip_.size() && IS_HIGH_SURROGATE(tip_[n - 1])) --n;  // whole characters
    std::memcpy(nid.szTip, tip_.data(), n * sizeof(wchar_t));
    nid.szTip[n] = L'\0';
  }

  bool addIcon(HWND hwnd) {
    refreshIconHandle();
    if (icon_ == nullptr) return false;
    NOTIFYICONDATAW nid = iconData(hwnd);
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kMsgNotify;
    nid.hIcon = icon_;
    fillTip(nid);
    if (!Shell_NotifyIconW(NIM_ADD, &nid)) return false;
    iconShown_ = true;
    std::function<void()> ready;
    {
      std::lock_guard l(mu_);
      if (!readyCalled_) {
        readyCalled_ = true;
        ready = onReady_;
      }
    }
    if (ready) std::thread(std::move(ready)).detach();
    return true;
  }

  void applyChanges(HWND hwnd) {
    if (!iconShown_) return;  // applied when the icon is added
    refreshIconHandle();
    NOTIFYICONDATAW nid = iconData(hwnd);
    nid.uFlags = NIF_ICON | NIF_TIP;
    nid.hIcon = icon_;
    fillTip(nid);
    Shell_NotifyIconW(NIM_MODIFY, &nid);
    for (HICON old : oldIcons_) DestroyIcon(old);
    oldIcons_.clear();
  }

  void removeIcon() {
    HWND hwnd = nullptr;
    {
      std::lock_guard l(mu_);
      hwnd = hwnd_;
    }
    if (!iconShown_ || hwnd == nullptr) return;
    NOTIFYICONDATAW nid = iconData(hwnd);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    iconShown_ = false;
  }

  void showMenu(HWND hwnd) {
    std::vector<Item> items;
    {
      std::lock_guard l(mu_);
      items = items_;
    }
    HMENU menu = CreatePopupMenu();
    if (menu == nullptr) return;
    for (const auto& it : items) {
      if (it.separator)
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      else
        AppendMenuW(menu, MF_STRING | (it.disabled ? MF_GRAYED : 0u), static_cast<UINT_PTR>(it.id),
                    it.title.c_str());
    }
    openMenu_ = menu;
    POINT pt{};
    GetCursorPos(&pt);
    // The menu closes on a click elsewhere only when its window is in front.
    SetForegroundWindow(hwnd);
    const BOOL cmd = TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x,
                                    pt.y, 0, hwnd, nullptr);
    PostMessageW(hwnd, WM_NULL, 0, 0);
    openMenu_ = nullptr;
    DestroyMenu(menu);
    if (cmd <= 0) return;
    std::function<void(int)> cb;
    {
      std::lock_guard l(mu_);
      for (const auto& it : items_)
        if (it.id == cmd && !it.disabled && !it.separator) cb = onClick_;
    }
    if (cb) cb(cmd);
  }

  // A change that arrives while the menu is open shows in it at once (the menu's
  // modal loop still dispatches this window's messages).
  void updateOpenMenu() {
    if (openMenu_ == nullptr) return;
    std::vector<Item> items;
    {
      std::lock_guard l(mu_);
      items = items_;
    }
    for (auto& it : items) {
      if (it.separator) continue;
      MENUITEMINFOW mii{};
      mii.cbSize = sizeof mii;
      mii.fMask = MIIM_STRING | MIIM_STATE;
      mii.fState = it.disabled ? MFS_GRAYED : MFS_ENABLED;
      mii.dwTypeData = it.title.data();
      SetMenuItemInfoW(openMenu_, static_cast<UINT>(it.id), FALSE, &mii);
    }
  }

  void post(UINT msg) {
    HWND hwnd = nullptr;
    {
      std::lock_guard l(mu_);
      hwnd = hwnd_;
    }
    if (hwnd != nullptr) PostMessageW(hwnd, msg, 0, 0);
  }

  bool quitRequested() {
    std::lock_guard l(mu_);
    return quitting_;
  }

  void runExit() {
    std::function<void()> cb;
    {
      std::lock_guard l(mu_);
      if (exitCalled_) return;
      exitCalled_ = true;
      cb = onExit_;
    }
    if (cb) cb();
  }

  std::mutex mu_;  // everything below up to the tray-thread section
  std::vector<Item> items_;
  int nextId_ = 1;  // 0 is "nothing chosen" for TrackPopupMenu
  std::wstring tip_ = L"Tovi Remote";
  std::string ico_;
  bool iconDirty_ = true;
  std::function<void()> leftClick_;
  std::function<void(int)> onClick_;
  std::function<void()> onReady_;
  std::function<void()> onExit_;
  bool readyCalled_ = false;
  bool exitCalled_ = false;
  HWND hwnd_ = nullptr;
  DWORD thread_ = 0;
  bool quitting_ = false;

  // Tray thread only.
  UINT taskbarCreated_ = 0;
  HICON icon_ = nullptr;
  std::vector<HICON> oldIcons_;
  bool iconShown_ = false;
  HMENU openMenu_ = nullptr;
};

}  // namespace

// ================================================================ operations

bool singleInstance(const std::string& /*lockDir: the mutex needs no folder*/) {
  auto create = procCreateMutexW.get();
  if (create == nullptr) return true;
  HANDLE h = create(nullptr, FALSE, kMutexName);
  const DWORD err = GetLastError();
  if (h == nullptr) return true;  // no mutex: run as if alone
  // The handle stays open for the life of the process.
  return err != kErrorAlreadyExists;
}

void setDPIAware() {
  if (auto ctx = procSetDpiContext.get();
      ctx != nullptr && ctx(reinterpret_cast<void*>(kDpiPerMonitorAwareV2)) != 0)
    return;
  if (auto old = procSetDpiAware.get(); old != nullptr) old();
}

std::pair<int, int> screenSize() {
  return {systemMetric(kSmCxScreen), systemMetric(kSmCyScreen)};
}

void keepAwake(AwakeQueue& q) {
  // One std::thread is one OS thread for its whole life, which the execution
  // state needs: it belongs to the thread that sets it.
  std::thread([&q] {
    for (;;) {
      const bool on = q.take();
      if (auto set = procSetExecState.get(); set != nullptr)
        set(on ? (kEsContinuous | kEsSystemRequired) : kEsContinuous);
    }
  }).detach();
}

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
  appendQuoted(cmd, L"explorer.exe");
  appendQuoted(cmd, widen(path));
  PROCESS_INFORMATION pi{};
  DWORD err = 0;
  if (createProcess(app, cmd, 0, false, nullptr, nullptr, nullptr, pi, err)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

void sendInputs(const std::vector<rawInput>& records) {
  if (records.empty()) return;
  auto send = procSendInput.get();
  if (send == nullptr) return;
  send(static_cast<UINT>(records.size()), const_cast<rawInput*>(records.data()), kInputRecordSize);
}

void makePrivateDirs(const std::string& path) {
  const std::wstring w = widen(path);
  if (w.empty() || hasNul(path)) return;
  PrivateSecurity sec(true);
  // Every prefix that ends before a separator, then the whole path. Existing
  // folders (drive roots, the user's profile) are left as they are.
  for (size_t i = 1; i <= w.size(); ++i) {
    if (i < w.size() && !isSeparator(w[i])) continue;
    const std::wstring prefix = w.substr(0, i);
    if (prefix.back() == L':' || isSeparator(prefix.back())) continue;
    const DWORD a = GetFileAttributesW(prefix.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) continue;
    CreateDirectoryW(prefix.c_str(), sec.attrs());
  }
}

std::FILE* openPrivateAppend(const std::string& path) {
  if (hasNul(path)) return nullptr;
  PrivateSecurity sec(false);
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sec.attrs(),
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "ab");
  if (f == nullptr) _close(fd);  // closes the handle too
  return f;
}

std::string writePrivateFile(const std::string& path, std::string_view data) {
  if (hasNul(path)) return "open " + path + ": invalid argument";
  PrivateSecurity sec(false);
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         sec.attrs(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "open " + path + ": " + errorText(GetLastError());
  size_t off = 0;
  while (off < data.size()) {
    const size_t left = data.size() - off;
    const DWORD chunk = left > (1u << 30) ? DWORD{1u << 30} : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr) || n == 0) {
      std::string err = "write " + path + ": " + errorText(GetLastError());
      CloseHandle(h);
      return err;
    }
    off += n;
  }
  const bool flushed = FlushFileBuffers(h) != 0;
  const DWORD flushErr = flushed ? 0 : GetLastError();
  if (!CloseHandle(h) || !flushed)
    return "write " + path + ": " + errorText(flushed ? GetLastError() : flushErr);
  return "";
}

std::string exeDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
  const size_t cut = buf.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return "";
  return narrow(std::wstring_view(buf).substr(0, cut));
}

std::string defaultDataBase() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return "";
  std::wstring dir(buf, n);
  // "C:\Users\me\AppData\Local\Temp\" without its final separator (a root keeps it).
  while (dir.size() > 3 && isSeparator(dir.back())) dir.pop_back();
  return narrow(dir);
}

std::string osHostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return "";
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return "";
  name.resize(size);
  return narrow(name);
}

std::string ffmpegExeName() {
  return "ffmpeg.exe";
}

StartResult startProcess(const ProcessLaunch& launch) {
  if (hasNul(launch.path)) return {nullptr, "exec: invalid argument"};
  for (const auto& a : launch.args)
    if (hasNul(a)) return {nullptr, "exec: invalid argument"};
  const std::wstring app = resolveProgram(widen(launch.path));
  if (app.empty())
    return {nullptr, "exec: \"" + launch.path + "\": executable file not found in %PATH%"};

  std::wstring cmd;
  appendQuoted(cmd, widen(launch.path));
  for (const auto& a : launch.args) appendQuoted(cmd, widen(a));

  HANDLE in = openNul(GENERIC_READ);
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  auto closeAll = [&] {
    for (HANDLE* h : {&in, &outRead, &outWrite, &errRead, &errWrite}) closeIf(*h);
  };
  const DWORD nulErr = in == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (in == INVALID_HANDLE_VALUE) {
    in = nullptr;
    closeAll();
    return {nullptr, "open NUL: " + errorText(nulErr)};
  }
  if (launch.pipeStdout ? !makeOutPipe(outRead, outWrite)
                        : (outWrite = openNul(GENERIC_WRITE)) == INVALID_HANDLE_VALUE) {
    const std::string err = "pipe: " + errorText(GetLastError());
    if (outWrite == INVALID_HANDLE_VALUE) outWrite = nullptr;
    closeAll();
    return {nullptr, err};
  }
  if (launch.captureStderr ? !makeOutPipe(errRead, errWrite)
                           : (errWrite = openNul(GENERIC_WRITE)) == INVALID_HANDLE_VALUE) {
    const std::string err = "pipe: " + errorText(GetLastError());
    if (errWrite == INVALID_HANDLE_VALUE) errWrite = nullptr;
    closeAll();
    return {nullptr, err};
  }

  // Suspended until it is in the job, so not even its first instructions run
  // outside it.
  DWORD flags = CREATE_SUSPENDED;
  if (launch.hidden) flags |= kCreateNoWindow;
  PROCESS_INFORMATION pi{};
  DWORD err = 0;
  const bool ok = createProcess(app, cmd, flags, launch.hidden, in, outWrite, errWrite, pi, err);
  // The child's ends belong to the child now; without closing them here the
  // pipes would never report their end.
  closeIf(in);
  closeIf(outWrite);
  closeIf(errWrite);
  if (!ok) {
    closeIf(outRead);
    closeIf(errRead);
    return {nullptr, "fork/exec " + narrow(app) + ": " + errorText(err)};
  }
  if (HANDLE job = childJob(); job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  return {std::make_unique<WinChild>(pi.hProcess, outRead, errRead), ""};
}

std::unique_ptr<TrayFacility> makeTrayFacility() {
  return std::make_unique<WinTray>();
}

}  // namespace tovi
