// The monitors of the desktop (EnumDisplayMonitors) and notice of their changes
// (WM_DISPLAYCHANGE, which only top-level windows receive).
#include "win.h"
// windows.h first.

#include <atomic>
#include <thread>

#include "platform.h"

namespace tovi {

using namespace win;

namespace {

constexpr int kSmXVirtualScreen = 76;
constexpr int kSmYVirtualScreen = 77;
constexpr int kSmCxVirtualScreen = 78;
constexpr int kSmCyVirtualScreen = 79;
constexpr const wchar_t* kLayoutWindowClass = L"ToviRemoteLayout";

BOOL CALLBACK addMonitor(HMONITOR mon, HDC, LPRECT, LPARAM data) {
  auto& out = *reinterpret_cast<std::vector<MonitorInfo>*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(mon, &info)) return TRUE;
  MonitorInfo m;
  m.name = narrow(info.szDevice);
  m.x = info.rcMonitor.left;
  m.y = info.rcMonitor.top;
  m.w = info.rcMonitor.right - info.rcMonitor.left;
  m.h = info.rcMonitor.bottom - info.rcMonitor.top;
  m.primary = (info.dwFlags & MONITORINFOF_PRIMARY) != 0;
  if (m.w > 0 && m.h > 0) out.push_back(std::move(m));
  return TRUE;
}

class WinLayoutWatch : public LayoutWatch {
 public:
  explicit WinLayoutWatch(std::function<void()> onChange) : onChange_(std::move(onChange)) {
    thread_ = std::thread([this] { run(); });
  }
  ~WinLayoutWatch() override {
    // The thread may not have its queue yet: ask until it takes the request.
    while (!done_.load()) {
      if (threadId_.load() != 0) PostThreadMessageW(threadId_.load(), WM_QUIT, 0, 0);
      Sleep(5);
    }
    thread_.join();
  }
  WinLayoutWatch(const WinLayoutWatch&) = delete;
  WinLayoutWatch& operator=(const WinLayoutWatch&) = delete;

 private:
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
      const auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    } else if (msg == WM_DISPLAYCHANGE) {
      if (auto* self = reinterpret_cast<WinLayoutWatch*>(GetWindowLongPtrW(w, GWLP_USERDATA)))
        self->onChange_();
    }
    return DefWindowProcW(w, msg, wp, lp);
  }

  void run() {
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // makes the thread's queue
    threadId_.store(GetCurrentThreadId());
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = inst;
    wc.lpszClassName = kLayoutWindowClass;
    RegisterClassExW(&wc);  // fails harmlessly when a former watch registered it
    // A top-level window that is never shown (a message-only window gets no broadcasts).
    HWND w = CreateWindowExW(WS_EX_TOOLWINDOW, kLayoutWindowClass, L"", WS_POPUP, 0, 0, 0, 0,
                             nullptr, nullptr, inst, this);
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (w != nullptr) DestroyWindow(w);
    done_.store(true);
  }

  std::function<void()> onChange_;
  std::atomic<DWORD> threadId_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

DesktopLayout desktopLayout() {
  DesktopLayout out;
  EnumDisplayMonitors(nullptr, nullptr, addMonitor, reinterpret_cast<LPARAM>(&out.monitors));
  out.x = systemMetric(kSmXVirtualScreen);
  out.y = systemMetric(kSmYVirtualScreen);
  out.w = systemMetric(kSmCxVirtualScreen);
  out.h = systemMetric(kSmCyVirtualScreen);
  return out;
}

std::unique_ptr<LayoutWatch> watchLayout(std::function<void()> onChange) {
  return std::make_unique<WinLayoutWatch>(std::move(onChange));
}

}  // namespace tovi
