// Screen size and input injection through the X server's XTest extension.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common.h"
#include "platform.h"

namespace tovi {

namespace {

int ignoreXErrors(Display*, XErrorEvent*) {
  return 0;
}

// One connection to the X server for input injection, opened on first use.
class XInjector {
 public:
  void send(const std::vector<rawInput>& records) {
    std::lock_guard l(mu_);
    if (!open()) return;
    for (const auto& r : records) {
      if (r.Type == kInputMouse) {
        mouse(r.U.mi);
      } else if (r.Type == kInputKeyboard) {
        key(r.U.ki);
      }
    }
    XSync(dpy_, False);  // processed by the server before the caller goes on
  }

 private:
  bool open() {
    if (dpy_) return true;
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return false;
    XSetErrorHandler(ignoreXErrors);
    int ev = 0, er = 0, maj = 0, min = 0;
    if (!XTestQueryExtension(dpy_, &ev, &er, &maj, &min)) {
      XCloseDisplay(dpy_);
      dpy_ = nullptr;
      return false;
    }
    // Keycodes without any keysym serve to type characters the keyboard lacks.
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(dpy_, &lo, &hi);
    KeySym* map = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(lo), hi - lo + 1, &per);
    for (int kc = hi; kc >= lo && spare_.size() < 8; --kc) {
      bool empty = true;
      for (int j = 0; j < per; ++j)
        if (map[(kc - lo) * per + j] != NoSymbol) empty = false;
      if (empty) spare_.push_back({static_cast<KeyCode>(kc), NoSymbol});
    }
    XFree(map);
    return true;
  }

  void mouse(const MouseInput& m) {
    const uint32_t f = m.dwFlags;
    if (f & 0x0001) {
      const int w = DisplayWidth(dpy_, DefaultScreen(dpy_));
      const int h = DisplayHeight(dpy_, DefaultScreen(dpy_));
      if (f & 0x8000) {
        XTestFakeMotionEvent(dpy_, -1, scale(m.dx, w), scale(m.dy, h), CurrentTime);
      } else {
        XTestFakeRelativeMotionEvent(dpy_, m.dx, m.dy, CurrentTime);
      }
    }
    struct {
      uint32_t flag;
      unsigned button;
      bool down;
    } const buttons[] = {{0x0002, 1, true},  {0x0004, 1, false}, {0x0008, 3, true},
                         {0x0010, 3, false}, {0x0020, 2, true},  {0x0040, 2, false}};
    for (const auto& b : buttons)
      if (f & b.flag) XTestFakeButtonEvent(dpy_, b.button, b.down, CurrentTime);
    if (f & 0x0800) {
      const int notches = static_cast<int32_t>(m.mouseData) / 120;
      const unsigned button = notches > 0 ? 4 : 5;
      for (int i = 0; i < std::abs(notches); ++i) {
        XTestFakeButtonEvent(dpy_, button, True, CurrentTime);
        XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
      }
    }
  }

  // 0..65535 spread over the screen's pixels.
  static int scale(int32_t v, int size) {
    if (size <= 0) return 0;
    const long long p = static_cast<long long>(std::clamp(v, 0, 65535)) * size / 65536;
    return static_cast<int>(std::min<long long>(p, size - 1));
  }

  // A keycode that produces sym: the keyboard's own, else a spare one remapped.
  KeyCode keycodeFor(KeySym sym) {
    if (KeyCode kc = XKeysymToKeycode(dpy_, sym); kc != 0) {
      // Only use the keyboard's own key when the symbol is on its unshifted level.
      if (XkbKeycodeToKeysym(dpy_, kc, 0, 0) == sym) return kc;
    }
    for (auto& s : spare_)
      if (s.sym == sym) return s.code;
    if (spare_.empty()) return 0;
    auto& slot = spare_[next_++ % spare_.size()];
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(dpy_, slot.code, 2, syms, 1);
    XSync(dpy_, False);
    // Clients refetch a changed key lazily, and Xlib can lose one of two changes that
    // reach it close together: a key typed right after the next remap then reads as
    // NoSymbol. A short pause lets them catch up with this change first.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    slot.sym = sym;
    return slot.code;
  }

  void key(const KeybdInput& k) {
    const bool up = k.dwFlags & 0x0002;
    if (k.dwFlags & 0x0004) {  // a UTF-16 code unit
      const uint32_t cp = utf16_.feed(k.wScan, up);
      if (cp == 0) return;
      const KeySym sym = cp < 0x100 && cp >= 0x20 ? cp : (0x01000000 | cp);
      if (KeyCode kc = keycodeFor(sym)) XTestFakeKeyEvent(dpy_, kc, !up, CurrentTime);
      return;
    }
    const KeySym sym = keysymOfVk(k.wVk);
    if (sym == NoSymbol) return;
    if (KeyCode kc = keycodeFor(sym)) XTestFakeKeyEvent(dpy_, kc, !up, CurrentTime);
  }

  struct Spare {
    KeyCode code;
    KeySym sym;
  };
  std::mutex mu_;
  Display* dpy_ = nullptr;
  std::vector<Spare> spare_;
  size_t next_ = 0;
  Utf16Joiner utf16_;
};

}  // namespace

std::pair<int, int> screenSize() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {0, 0};
  std::pair<int, int> size{DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  XCloseDisplay(d);
  return size;
}

void sendInputs(const std::vector<rawInput>& records) {
  if (records.empty()) return;
  static XInjector injector;
  injector.send(records);
}

}  // namespace tovi
