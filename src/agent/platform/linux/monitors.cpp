// The monitors of the X screen (RandR monitors) and notice of their changes.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform.h"

namespace tovi {

namespace {

// RandR 1.5 or later: the server keeps a list of monitors.
bool hasMonitors(Display* dpy) {
  int ev = 0, er = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(dpy, &ev, &er)) return false;
  if (!XRRQueryVersion(dpy, &major, &minor)) return false;
  // 1.4 fails and 1.5 passes, as does any 2.x.
  return major > 1 || (major == 1 && minor >= 5);
}

DesktopLayout readLayout(Display* dpy) {
  DesktopLayout out;
  const int scr = DefaultScreen(dpy);
  out.w = DisplayWidth(dpy, scr);
  out.h = DisplayHeight(dpy, scr);
  if (hasMonitors(dpy)) {
    int n = 0;
    // True asks for active monitors only. On failure the pointer is null, which the loop checks
    // before using n.
    XRRMonitorInfo* mons = XRRGetMonitors(dpy, RootWindow(dpy, scr), True, &n);
    for (int i = 0; mons != nullptr && i < n; ++i) {
      MonitorInfo m;
      if (char* name = XGetAtomName(dpy, mons[i].name)) {
        m.name = name;
        XFree(name);
      }
      m.x = mons[i].x;
      m.y = mons[i].y;
      m.w = mons[i].width;
      m.h = mons[i].height;
      m.primary = mons[i].primary != 0;
      // Entries without an area are left out, so they cannot keep the fallback below from
      // applying.
      if (m.w > 0 && m.h > 0) out.monitors.push_back(std::move(m));
    }
    if (mons != nullptr) XRRFreeMonitors(mons);
  }
  // Without a usable monitor list the whole X screen counts as one primary monitor, so the list is
  // empty only if the screen itself has no size.
  if (out.monitors.empty() && out.w > 0 && out.h > 0)
    out.monitors.push_back(MonitorInfo{"screen", 0, 0, out.w, out.h, true});
  return out;
}

// Owns the connection, the eventfd and the thread that waits on both. onChange_ runs on that
// thread.
class XLayoutWatch : public LayoutWatch {
 public:
  XLayoutWatch(Display* dpy, int wake, std::function<void()> onChange)
      : dpy_(dpy), wake_(wake), onChange_(std::move(onChange)) {
    // Started in the body, when all members run() uses are initialised.
    thread_ = std::thread([this] { run(); });
  }
  // The thread must end before the connection and the descriptor it polls are closed. Since a
  // thread cannot join itself, the watch must not be destroyed from inside onChange_.
  ~XLayoutWatch() override {
    const uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
    thread_.join();
    XCloseDisplay(dpy_);
    close(wake_);
  }
  XLayoutWatch(const XLayoutWatch&) = delete;
  XLayoutWatch& operator=(const XLayoutWatch&) = delete;

 private:
  void run() {
    int ev = 0, er = 0;
    XRRQueryExtension(dpy_, &ev, &er);
    XRRSelectInput(dpy_, DefaultRootWindow(dpy_),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    XFlush(dpy_);
    for (;;) {
      pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_, POLLIN, 0}};
      // Monitors a client sets (RandR 1.5) send no event of their own: the layout is looked
      // at again every few seconds as well.
      const int r = poll(fds, 2, kRecheckMs);
      // For instance interrupted by a signal; revents is not meaningful then.
      if (r < 0) continue;
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) return;  // the X server went away
      // A timeout counts as a change, so onChange_ is also called about every two seconds on a
      // quiet desktop. The callback has to compare layouts itself if it needs real changes only.
      bool changed = r == 0;
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        // RandR's events are numbered from ev: the screen change is ev + 0, while CRTC and output
        // changes both arrive as ev + RRNotify.
        if (e.type >= ev && e.type <= ev + RRNotify) {
          // Xlib updates its stored screen size for this connection only when told of the event.
          XRRUpdateConfiguration(&e);
          changed = true;
        }
      }
      // Called after the queue is empty, so a burst of events from one change of mode gives one
      // call where possible.
      if (changed) onChange_();
    }
  }

  static constexpr int kRecheckMs = 2000;
  Display* dpy_;
  int wake_;
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace

DesktopLayout desktopLayout() {
  prepareDesktop();
  // DisplayWidth and DisplayHeight report what Xlib learned on connecting, so a fresh connection
  // gives the current size.
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return {};
  DesktopLayout out = readLayout(dpy);
  XCloseDisplay(dpy);
  return out;
}

// Returns null when there is no X server or no eventfd. Destroying the returned object ends the
// notices.
std::unique_ptr<LayoutWatch> watchLayout(std::function<void()> onChange) {
  prepareDesktop();
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy == nullptr) return nullptr;
  const int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    XCloseDisplay(dpy);
    return nullptr;
  }
  // From here the watch closes both the connection and the descriptor.
  return std::make_unique<XLayoutWatch>(dpy, wake, std::move(onChange));
}

}  // namespace tovi
