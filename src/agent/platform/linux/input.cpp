// Screen size, the pointer's position and input injection through the X server's XTest
// extension.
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

using Clock = std::chrono::steady_clock;

// Time a client needs to see a keymap change before the same keycodes change again: key
// events are looked up with the map a client holds when it reads them.
constexpr auto kRemapSettle = std::chrono::milliseconds(50);

// One connection to the X server for input injection, opened on first use.
class XInjector {
 public:
  void send(const std::vector<rawInput>& records) {
    std::lock_guard l(mu_);
    if (!open()) return;
    drainEvents();
    // Key records become symbols first (code units joined), so one message's symbols can
    // be mapped together.
    std::vector<Action> actions;
    actions.reserve(records.size());
    bool absolute = false;
    for (const auto& r : records) {
      if (r.Type == kInputMouse) {
        actions.push_back({&r.U.mi, NoSymbol, false});
        absolute = absolute || ((r.U.mi.dwFlags & 0x8001) == 0x8001);
      } else if (r.Type == kInputKeyboard) {
        const KeybdInput& k = r.U.ki;
        const bool up = k.dwFlags & 0x0002;
        KeySym sym = NoSymbol;
        if (k.dwFlags & 0x0004) {  // a UTF-16 code unit
          const uint32_t cp = utf16_.feed(k.wScan, up);
          if (cp != 0) sym = cp < 0x100 && cp >= 0x20 ? cp : (0x01000000 | cp);
        } else {
          sym = keysymOfVk(k.wVk);
        }
        if (sym != NoSymbol) actions.push_back({nullptr, sym, !up});
      }
    }
    if (absolute) readScreenSize();  // the screen may have changed size since the last batch
    XkbStateRec state{};
    group_ = XkbGetState(dpy_, XkbUseCoreKbd, &state) == Success ? state.group : 0;
    std::vector<KeyCode> codes(actions.size(), 0);
    size_t i = 0;
    while (i < actions.size()) {
      // The longest run from i whose symbols fit on the spare keycodes, mapped at once.
      size_t end = i;
      std::vector<KeySym> need;
      for (; end < actions.size(); ++end) {
        const KeySym sym = actions[end].sym;
        if (actions[end].mouse || ownKey(sym) != 0) continue;
        if (std::find(need.begin(), need.end(), sym) != need.end()) continue;
        if (need.size() == chunkMax()) break;
        need.push_back(sym);
      }
      if (end == i) end = i + 1;  // no spare keycodes at all: the symbol is dropped
      mapSpare(need);
      for (; i < end; ++i) {
        const Action& a = actions[i];
        if (a.mouse) {
          mouse(*a.mouse);
          continue;
        }
        KeyCode kc = ownKey(a.sym);
        if (kc == 0) kc = spareFor(a.sym);
        if (kc == 0) continue;
        XTestFakeKeyEvent(dpy_, kc, a.down, CurrentTime);
        for (size_t k = 0; k < spareCount_; ++k)
          if (spareCodes_[k] == kc) slotUsed_[k] = Clock::now();
      }
    }
    XSync(dpy_, False);  // processed by the server before the caller goes on
  }

 private:
  struct Action {
    const MouseInput* mouse;  // a mouse record, else a key
    KeySym sym;
    bool down;
  };

  bool open() {
    if (dpy_) return true;
    prepareDesktop();  // the process-wide error handler, if start-up has not set it yet
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return false;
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
    for (int kc = lo; kc <= hi && map; ++kc) {
      bool empty = true;
      for (int j = 0; j < per; ++j)
        if (map[(kc - lo) * per + j] != NoSymbol) empty = false;
      if (empty) spareCodes_.push_back(static_cast<KeyCode>(kc));
    }
    if (map) XFree(map);
    spareCount_ = spareCodes_.size();
    spare_.assign(spareCount_, NoSymbol);
    slotUsed_.assign(spareCount_, Clock::time_point{});
    readScreenSize();
    return true;
  }

  // Keeps the connection's queue empty and its keymap current (the user may switch layouts).
  void drainEvents() {
    while (XPending(dpy_) > 0) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
    }
  }

  void readScreenSize() {
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    if (XGetGeometry(dpy_, DefaultRootWindow(dpy_), &root, &x, &y, &w, &h, &border, &depth)) {
      width_ = static_cast<int>(w);
      height_ = static_cast<int>(h);
    }
  }

  void mouse(const MouseInput& m) {
    const uint32_t f = m.dwFlags;
    if (f & 0x0001) {
      if (f & 0x8000) {
        XTestFakeMotionEvent(dpy_, -1, scale(m.dx, width_), scale(m.dy, height_), CurrentTime);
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

  // The keyboard's own key for sym, when sym is on its first level in the active group.
  KeyCode ownKey(KeySym sym) {
    const KeyCode kc = XKeysymToKeycode(dpy_, sym);
    if (kc == 0 || isSpare(kc)) return 0;
    return XkbKeycodeToKeysym(dpy_, kc, static_cast<int>(group_), 0) == sym ? kc : 0;
  }

  // Symbols mapped at once: half the spare keycodes, so consecutive runs alternate halves.
  size_t chunkMax() const { return spareCount_ > 1 ? spareCount_ / 2 : spareCount_; }

  bool isSpare(KeyCode kc) const {
    return std::find(spareCodes_.begin(), spareCodes_.end(), kc) != spareCodes_.end();
  }

  KeyCode spareFor(KeySym sym) const {
    for (size_t k = 0; k < spare_.size(); ++k)
      if (spare_[k] == sym) return spareCodes_[k];
    return 0;
  }

  // Puts every symbol of need (at most the spare count) on a spare keycode, keeping those
  // already there, with one keymap change.
  void mapSpare(const std::vector<KeySym>& need) {
    std::vector<KeySym> next = spare_;
    std::vector<bool> keep(next.size(), false);
    std::vector<KeySym> missing;
    for (KeySym sym : need) {
      auto it = std::find(next.begin(), next.end(), sym);
      if (it != next.end()) {
        keep[static_cast<size_t>(it - next.begin())] = true;
      } else {
        missing.push_back(sym);
      }
    }
    if (missing.empty()) return;
    // The slots used longest ago: a run of symbols then takes other keycodes than the run
    // before it, whose key events clients may still be reading with the map they fetch.
    std::vector<size_t> order;
    for (size_t k = 0; k < next.size(); ++k)
      if (!keep[k]) order.push_back(k);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return slotUsed_[a] < slotUsed_[b]; });
    Clock::time_point lastUse{};
    std::vector<bool> changed(next.size(), false);
    for (size_t n = 0; n < missing.size(); ++n) {
      const size_t slot = order[n];
      next[slot] = missing[n];
      changed[slot] = true;
      lastUse = std::max(lastUse, slotUsed_[slot]);
    }
    // Keys typed with a slot's old symbol must reach their clients before it changes.
    const auto settled = lastUse + kRemapSettle;
    if (Clock::now() < settled) {
      XSync(dpy_, False);
      std::this_thread::sleep_until(settled);
    }
    // One request per run of neighbouring spare keycodes; no round trip in between.
    for (size_t k = 0; k < next.size();) {
      if (!changed[k]) {
        ++k;
        continue;
      }
      size_t e = k + 1;
      while (e < next.size() && changed[e] && spareCodes_[e] == spareCodes_[e - 1] + 1) ++e;
      std::vector<KeySym> syms;
      for (size_t j = k; j < e; ++j) {
        syms.push_back(next[j]);
        syms.push_back(next[j]);
      }
      XChangeKeyboardMapping(dpy_, spareCodes_[k], 2, syms.data(), static_cast<int>(e - k));
      k = e;
    }
    spare_ = std::move(next);
  }

  std::mutex mu_;
  Display* dpy_ = nullptr;
  std::vector<KeyCode> spareCodes_;  // keycodes the keyboard leaves empty
  size_t spareCount_ = 0;
  std::vector<KeySym> spare_;                // the symbol on each spare keycode
  std::vector<Clock::time_point> slotUsed_;  // last key event on each spare keycode
  unsigned group_ = 0;
  int width_ = 0, height_ = 0;
  Utf16Joiner utf16_;
};

}  // namespace

void prepareDesktop() {
  // Xlib's error handler is one for the whole process: set once, before any other thread
  // or the tray's toolkit (whose error traps restore what they found) touches X. The
  // default handler would end the agent on any X error.
  static std::once_flag once;
  std::call_once(once, [] { XSetErrorHandler(ignoreXErrors); });
}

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

std::optional<std::pair<int, int>> pointerPosition() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return std::nullopt;
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned mask = 0;
  const Bool onScreen =
      XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rootX, &rootY, &winX, &winY, &mask);
  XCloseDisplay(d);
  if (!onScreen) return std::nullopt;
  return std::pair<int, int>{rootX, rootY};
}

}  // namespace tovi
