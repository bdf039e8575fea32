// The Windows side of the whole-agent tests under Wine, one program with a mode per job:
//
//   wine_desk window RRGGBB FILE   a window over the whole screen painted in that colour, in
//                                  front with the focus; writes "ready W H", then one line per
//                                  event: "move X Y US", "down X Y US", "up X Y US",
//                                  "char HEX US" (one UTF-16 code unit), US the wall clock in
//                                  microseconds since 1970
//   wine_desk root FILE            adds the DER certificate in FILE to the user's trusted roots
//   wine_desk procs                the executable name of every process, one a line
//   wine_desk trayquit             opens the agent's tray menu as a right click does, chooses
//                                  the last item (Quit) from the keyboard and waits for the
//                                  agent to end: "exit N", its exit status
//   wine_desk typefloor N RUNS     the floor of typing under this Wine: a window of its own
//                                  and, on a second thread, one SendInput call of N distinct
//                                  CJK characters (KEYEVENTF_UNICODE) into it, RUNS times each
//                                  way; one line a run, "pairs MS" (a press and a release per
//                                  character) or "held MS" (presses, one release at the end),
//                                  MS from the call until the last character is in the window
//
// Exit status 0 on success, 1 on failure (with a line on standard error).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// windows.h first.
#include <tlhelp32.h>
#include <wincrypt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string narrow(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

int fail(const char* what) {
  std::fprintf(stderr, "wine_desk: %s (error %lu)\n", what, GetLastError());
  return 1;
}

// ---------------------------------------------------------------- window

std::FILE* events = nullptr;
COLORREF colour = RGB(0, 0, 0);

unsigned long long nowMicros() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const unsigned long long t =
      (static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return t / 10 - 11644473600ULL * 1000000ULL;  // 100 ns since 1601 -> us since 1970
}

void record(const char* kind, LPARAM lp) {
  std::fprintf(events, "%s %d %d %llu\n", kind, static_cast<short>(LOWORD(lp)),
               static_cast<short>(HIWORD(lp)), nowMicros());
}

LRESULT CALLBACK windowProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_MOUSEMOVE:
      record("move", lp);
      return 0;
    case WM_LBUTTONDOWN:
      record("down", lp);
      return 0;
    case WM_LBUTTONUP:
      record("up", lp);
      return 0;
    case WM_CHAR:
      std::fprintf(events, "char %04x %llu\n", static_cast<unsigned>(wp), nowMicros());
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      HBRUSH b = CreateSolidBrush(colour);
      FillRect(dc, &ps.rcPaint, b);
      DeleteObject(b);
      EndPaint(h, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(h, msg, wp, lp);
  }
}

int runWindow(const wchar_t* rgb, const wchar_t* file) {
  const unsigned long v = std::wcstoul(rgb, nullptr, 16);
  colour = RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF);
  events = _wfopen(file, L"w");
  if (events == nullptr) return fail("cannot write the events file");
  WNDCLASSW wc{};
  wc.lpfnWndProc = windowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = L"ToviWineDesk";
  if (RegisterClassW(&wc) == 0) return fail("RegisterClassW");
  const int w = GetSystemMetrics(SM_CXSCREEN);
  const int h = GetSystemMetrics(SM_CYSCREEN);
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, L"ToviWineDesk", L"desk", WS_POPUP | WS_VISIBLE, 0, 0,
                              w, h, nullptr, nullptr, wc.hInstance, nullptr);
  if (hwnd == nullptr) return fail("CreateWindowExW");
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  UpdateWindow(hwnd);
  std::fprintf(events, "ready %d %d\n", w, h);
  std::fflush(events);
  // Each event is stamped as it arrives; the file is written once the queue is empty, so
  // that writing it does not slow the events down.
  MSG m;
  for (;;) {
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (m.message == WM_QUIT) return 0;
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    std::fflush(events);
    WaitMessage();
  }
}

// ---------------------------------------------------------------- the typing floor

struct Typing {
  std::vector<INPUT> records;
  unsigned long long started = 0;
};
int typedCount = 0;
unsigned long long lastTyped = 0;

LRESULT CALLBACK floorProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_CHAR) {
    ++typedCount;
    lastTyped = nowMicros();
    return 0;
  }
  if (msg == WM_ERASEBKGND) return 1;
  return DefWindowProcW(h, msg, wp, lp);
}

DWORD WINAPI typeAll(void* p) {
  auto* t = static_cast<Typing*>(p);
  t->started = nowMicros();
  SendInput(static_cast<UINT>(t->records.size()), t->records.data(), sizeof(INPUT));
  return 0;
}

void pump() {
  MSG m;
  while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageW(&m);
  }
}

int typeFloor(int n, int runs) {
  if (n <= 0 || n > 4000 || runs <= 0) return fail("bad count");
  WNDCLASSW wc{};
  wc.lpfnWndProc = floorProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"ToviTypeFloor";
  if (RegisterClassW(&wc) == 0) return fail("RegisterClassW");
  HWND hwnd = CreateWindowExW(WS_EX_TOPMOST, L"ToviTypeFloor", L"floor", WS_POPUP | WS_VISIBLE, 0,
                              0, 320, 240, nullptr, nullptr, wc.hInstance, nullptr);
  if (hwnd == nullptr) return fail("CreateWindowExW");
  SetForegroundWindow(hwnd);
  SetFocus(hwnd);
  for (int i = 0; i < 50 && GetFocus() != hwnd; ++i) {
    pump();
    Sleep(20);
  }
  pump();
  for (int held = 0; held < 2; ++held) {
    for (int run = 0; run < runs; ++run) {
      Typing t;
      for (int i = 0; i < n; ++i) {
        INPUT in{};
        in.type = INPUT_KEYBOARD;
        in.ki.wScan = static_cast<WORD>(0x4E00 + i * 7);
        in.ki.dwFlags = KEYEVENTF_UNICODE;
        t.records.push_back(in);
        if (!held || i == n - 1) {
          in.ki.dwFlags |= KEYEVENTF_KEYUP;
          t.records.push_back(in);
        }
      }
      typedCount = 0;
      HANDLE th = CreateThread(nullptr, 0, typeAll, &t, 0, nullptr);
      if (th == nullptr) return fail("CreateThread");
      const ULONGLONG end = GetTickCount64() + 10000;
      MSG m;
      while (typedCount < n && GetTickCount64() < end) {
        if (MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT) != WAIT_OBJECT_0)
          continue;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
          TranslateMessage(&m);
          DispatchMessageW(&m);
        }
      }
      WaitForSingleObject(th, INFINITE);
      CloseHandle(th);
      if (typedCount != n) return fail("not every character arrived");
      std::printf("%s %.1f\n", held ? "held" : "pairs",
                  static_cast<double>(lastTyped - t.started) / 1000.0);
      std::fflush(stdout);
      Sleep(200);
      pump();
    }
  }
  DestroyWindow(hwnd);
  return 0;
}

// ---------------------------------------------------------------- trusted roots

int addRoot(const wchar_t* file) {
  std::ifstream in(file, std::ios::binary);
  const std::vector<char> der((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  if (der.empty()) return fail("no certificate in the file");
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == nullptr) return fail("CertOpenStore");
  const BOOL ok = CertAddEncodedCertificateToStore(
      store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  return ok ? 0 : fail("CertAddEncodedCertificateToStore");
}

// ---------------------------------------------------------------- processes

int listProcesses() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return fail("CreateToolhelp32Snapshot");
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e))
    std::printf("%s\n", narrow(e.szExeFile).c_str());
  CloseHandle(snap);
  return 0;
}

// ---------------------------------------------------------------- tray

// The message the agent's notification icon sends its window, and the open menu's class.
constexpr UINT kTrayNotify = WM_APP + 1;
constexpr const wchar_t* kMenuClass = L"#32768";

int trayQuit() {
  HWND tray = nullptr;
  for (int i = 0; i < 400 && tray == nullptr; ++i) {
    tray = FindWindowW(L"ToviRemoteTrayWindow", nullptr);
    if (tray == nullptr) Sleep(50);
  }
  if (tray == nullptr) return fail("no tray window");
  DWORD pid = 0;
  GetWindowThreadProcessId(tray, &pid);
  HANDLE agent = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (agent == nullptr) return fail("OpenProcess");
  // The menu belongs to the agent's process: its window is found by class and driven with
  // keys (Wine gives another process no access to the menu's items). An agent just started
  // may not show it yet: the click is repeated every second.
  HWND menuWindow = nullptr;
  for (int i = 0; i < 200 && menuWindow == nullptr; ++i) {
    if (i % 20 == 0) PostMessageW(tray, kTrayNotify, 1, WM_RBUTTONUP);
    Sleep(50);
    HWND w = FindWindowW(kMenuClass, nullptr);
    DWORD owner = 0;
    if (w != nullptr) GetWindowThreadProcessId(w, &owner);
    if (owner == pid && IsWindowVisible(w)) menuWindow = w;
  }
  if (menuWindow == nullptr) return fail("no menu on a right click");
  // Up from no selection is the last item.
  PostMessageW(menuWindow, WM_KEYDOWN, VK_UP, 0);
  PostMessageW(menuWindow, WM_KEYDOWN, VK_RETURN, 0);
  if (WaitForSingleObject(agent, 20000) != WAIT_OBJECT_0) return fail("the agent did not end");
  DWORD code = 0;
  GetExitCodeProcess(agent, &code);
  CloseHandle(agent);
  std::printf("exit %lu\n", code);
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mode = argc > 1 ? argv[1] : L"";
  if (mode == L"window" && argc > 3) return runWindow(argv[2], argv[3]);
  if (mode == L"root" && argc > 2) return addRoot(argv[2]);
  if (mode == L"procs") return listProcesses();
  if (mode == L"trayquit") return trayQuit();
  if (mode == L"typefloor" && argc > 3) return typeFloor(_wtoi(argv[2]), _wtoi(argv[3]));
  std::fprintf(stderr,
               "usage: wine_desk window RRGGBB FILE | root FILE | procs | trayquit | "
               "typefloor N RUNS\n");
  return 2;
}
