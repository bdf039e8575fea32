// The tray on Windows: a notification-area icon with its popup menu.
#include "win.h"
// windows.h first.
#include <shellapi.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "log.h"
#include "platform.h"

namespace tovi::assets {
std::string_view trayIco();
}

namespace tovi {

using namespace win;

namespace {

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
constexpr UINT kMsgNote = WM_APP + 5;    // show the pending notification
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

  std::string run(std::function<void()> onReady, std::function<void()> onExit) override {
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
    const std::string noWindow =
        hwnd == nullptr ? "window: " + errorText(GetLastError()) : std::string();
    bool quitEarly = false;
    {
      std::lock_guard l(mu_);
      hwnd_ = hwnd;
      quitEarly = quitting_;
      if (hwnd == nullptr && !quitEarly) thread_ = 0;
    }
    // Without a window there is no icon to wait for: the agent goes on without a tray.
    if (hwnd == nullptr && !quitEarly) return noWindow;
    if (quitEarly) {
      // quit() came before the window could take its message.
      if (hwnd != nullptr)
        PostMessageW(hwnd, kMsgQuit, 0, 0);
      else
        PostQuitMessage(0);
    } else if (!addIcon(hwnd)) {
      // The agent goes on without a tray; should the taskbar appear later the
      // icon is added then.
      logf("tray: cannot add the notification icon");
    }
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
    return "";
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
    items_.push_back(Item{id, menuText(title), false, false, false});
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
    items_.push_back(Item{0, L"", false, true, false});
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

  // Hidden items are left out of the menu the next time it opens.
  void setVisible(int item, bool visible) override {
    std::lock_guard l(mu_);
    for (auto& it : items_)
      if (it.id == item) it.hidden = !visible;
  }

  void notify(const std::string& title, const std::string& text) override {
    {
      std::lock_guard l(mu_);
      noteTitle_ = widen(title);
      noteText_ = widen(text);
      notePending_ = true;
    }
    post(kMsgNote);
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
    bool hidden;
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
        case NIN_BALLOONUSERCLICK:  // the notification: as a left click on the icon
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
    if (msg == kMsgNote) {
      showNote(hwnd);
      return 0;
    }
    if (msg == kMsgQuit) {
      removeIcon();
      DestroyWindow(hwnd);
      return 0;
    }
    if (msg == WM_QUERYENDSESSION) return TRUE;  // the agent may end with the session
    if (msg == WM_CLOSE || (msg == WM_ENDSESSION && wp != 0)) {
      // Asked to end (a task manager, an installer, the end of the session): as the quit
      // item does. Done before returning, since after WM_ENDSESSION the process may be
      // ended at any moment; the exit callback normally ends the process itself.
      {
        std::lock_guard l(mu_);
        quitting_ = true;
      }
      removeIcon();
      runExit();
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
    showNote(hwnd);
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

  // Copies at most cap - 1 units of text into dst, whole characters only.
  static void fillText(wchar_t* dst, size_t cap, const std::wstring& text) {
    size_t n = text.size() < cap - 1 ? text.size() : cap - 1;
    if (n > 0 && n < text.size() && IS_HIGH_SURROGATE(text[n - 1])) --n;
    std::memcpy(dst, text.data(), n * sizeof(wchar_t));
    dst[n] = L'\0';
  }

  // The balloon beside the icon (tray thread only); one that comes before the icon waits.
  void showNote(HWND hwnd) {
    if (!iconShown_) return;
    NOTIFYICONDATAW nid = iconData(hwnd);
    {
      std::lock_guard l(mu_);
      if (!notePending_) return;
      notePending_ = false;
      fillText(nid.szInfoTitle, sizeof nid.szInfoTitle / sizeof nid.szInfoTitle[0], noteTitle_);
      fillText(nid.szInfo, sizeof nid.szInfo / sizeof nid.szInfo[0], noteText_);
    }
    nid.uFlags = NIF_INFO;
    nid.dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &nid);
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
      if (it.hidden) continue;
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
        if (it.id == cmd && !it.disabled && !it.separator && !it.hidden) cb = onClick_;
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
      if (it.separator || it.hidden) continue;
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
  std::wstring noteTitle_, noteText_;
  bool notePending_ = false;

  // Tray thread only.
  UINT taskbarCreated_ = 0;
  HICON icon_ = nullptr;
  std::vector<HICON> oldIcons_;
  bool iconShown_ = false;
  HMENU openMenu_ = nullptr;
};

}  // namespace

std::unique_ptr<TrayFacility> makeTrayFacility() {
  return std::make_unique<WinTray>();
}

}  // namespace tovi
