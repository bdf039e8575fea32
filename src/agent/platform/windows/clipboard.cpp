// The Windows clipboard, text only: a message-only window on a thread of its own listens
// for WM_CLIPBOARDUPDATE (read while watched) and sets CF_UNICODETEXT.
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "clipboard_watch.h"
#include "platform.h"
#include "win.h"

namespace tovi {

namespace {

constexpr size_t kMaxSetBytes = 256 * 1024;
constexpr auto kSetWait = std::chrono::seconds(2);
constexpr UINT kMsgSet = WM_APP + 1;
constexpr UINT kMsgQuit = WM_APP + 2;
constexpr const wchar_t* kClass = L"ToviRemoteClipboard";

// Another program may hold the clipboard open for a moment.
bool openClipboard(HWND w) {
  for (int i = 0; i < 10; ++i) {
    if (OpenClipboard(w)) return true;
    Sleep(5);
  }
  return false;
}

class WinClipboard final : public ClipboardFacility {
 public:
  ~WinClipboard() override {
    HWND w = nullptr;
    {
      std::lock_guard l(mu_);
      w = hwnd_;
    }
    if (w != nullptr) PostMessageW(w, kMsgQuit, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  bool watch(size_t maxBytes, OnText onText) override {
    if (!start()) return false;
    watch_.set(maxBytes, std::move(onText));
    return true;
  }

  void unwatch() override { watch_.clear(thread_.get_id()); }

  bool setText(std::string text) override {
    if (text.size() > kMaxSetBytes || !start()) return false;
    auto done = watch_.queue(std::move(text));
    if (!done) return false;
    HWND w = nullptr;
    {
      std::lock_guard l(mu_);
      w = hwnd_;
    }
    PostMessageW(w, kMsgSet, 0, 0);
    return done->wait_for(kSetWait) == std::future_status::ready && done->get();
  }

 private:
  bool start() {
    std::call_once(started_, [this] {
      std::promise<bool> ready;
      auto f = ready.get_future();
      thread_ = std::thread([this, r = std::move(ready)]() mutable { run(r); });
      ok_ = f.get();
    });
    return ok_;
  }

  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<WinClipboard*>(GetWindowLongPtrW(w, GWLP_USERDATA));
    if (self != nullptr) {
      if (msg == WM_CLIPBOARDUPDATE) {
        self->changed(w);
        return 0;
      }
      if (msg == kMsgSet) {
        self->applySets(w);
        return 0;
      }
      if (msg == kMsgQuit) {
        PostQuitMessage(0);
        return 0;
      }
    }
    return DefWindowProcW(w, msg, wp, lp);
  }

  void run(std::promise<bool>& ready) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      ready.set_value(false);
      return;
    }
    HWND w = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                             nullptr);
    if (w == nullptr) {
      ready.set_value(false);
      return;
    }
    SetWindowLongPtrW(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    if (!AddClipboardFormatListener(w)) {
      DestroyWindow(w);
      ready.set_value(false);
      return;
    }
    {
      std::lock_guard l(mu_);
      hwnd_ = w;
    }
    ready.set_value(true);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
      TranslateMessage(&m);
      DispatchMessageW(&m);
    }
    RemoveClipboardFormatListener(w);
    {
      std::lock_guard l(mu_);
      hwnd_ = nullptr;
    }
    for (auto& s : watch_.take()) s.done.set_value(false);
    DestroyWindow(w);
  }

  void applySets(HWND w) {
    for (auto& s : watch_.take()) {
      const bool ok = put(w, s.text);
      if (ok) lastSeq_ = GetClipboardSequenceNumber();
      s.done.set_value(ok);
    }
  }

  static bool put(HWND w, const std::string& text) {
    const std::wstring wide = win::widen(text);
    HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, (wide.size() + 1) * sizeof(wchar_t));
    if (mem == nullptr) return false;
    if (auto* p = static_cast<wchar_t*>(GlobalLock(mem))) {
      std::copy(wide.begin(), wide.end(), p);
      p[wide.size()] = L'\0';
      GlobalUnlock(mem);
    }
    if (!openClipboard(w)) {
      GlobalFree(mem);
      return false;
    }
    EmptyClipboard();  // makes this window the owner
    const bool ok = SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
    if (!ok) GlobalFree(mem);  // on success the clipboard owns the memory
    CloseClipboard();
    return ok;
  }

  void changed(HWND w) {
    // One report per change: notices may come late, after the next change.
    const DWORD seq = GetClipboardSequenceNumber();
    if (seq == lastSeq_) return;
    lastSeq_ = seq;
    if (GetClipboardOwner() == w) return;  // our own text
    if (!watch_.active()) return;
    const size_t limit = watch_.limit();
    std::string text;
    size_t size = 0;
    bool found = false;
    if (IsClipboardFormatAvailable(CF_UNICODETEXT) && openClipboard(w)) {
      if (HANDLE h = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* p = static_cast<const wchar_t*>(GlobalLock(h))) {
          const size_t cap = GlobalSize(h) / sizeof(wchar_t);
          size_t n = 0;
          while (n < cap && p[n] != L'\0') ++n;
          // The size first, so a huge text is never copied.
          const int bytes = n == 0 ? 0
                                   : WideCharToMultiByte(CP_UTF8, 0, p, static_cast<int>(n),
                                                         nullptr, 0, nullptr, nullptr);
          size = static_cast<size_t>(bytes > 0 ? bytes : 0);
          if (size <= limit) text = win::narrow(std::wstring_view(p, n));
          found = true;
          GlobalUnlock(h);
        }
      }
      CloseClipboard();
    }
    if (found) watch_.deliver(std::move(text), size);
  }

  std::once_flag started_;
  bool ok_ = false;
  std::thread thread_;

  ClipboardWatch watch_;
  std::mutex mu_;
  HWND hwnd_ = nullptr;  // under mu_
  DWORD lastSeq_ = 0;    // the thread's own
};

}  // namespace

std::unique_ptr<ClipboardFacility> makeClipboardFacility() {
  return std::make_unique<WinClipboard>();
}

}  // namespace tovi
