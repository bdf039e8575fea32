/*
 * Keeps the bounded monitor list and the index of the captured one, and tells the capture side
 * which part of the desktop to take. A fresh layout read is compared with the stored one under
 * mu_; a changed list, or a choice by index, then goes through apply() to onArea_. The list
 * message and the pointer mapping come from the same locked state. The sink and the listener run
 * with mu_ released, so they can call back into the object.
 */
#include "monitors.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "log.h"

namespace tovi {

namespace {

// At most max bytes of s, not cutting a UTF-8 sequence.
std::string cut(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte dropped; while it continues a character, the cut moves back to that
  // character's lead byte. With max 64 and a two-byte character at bytes 63 and 64, n ends at 63.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

DesktopLayout bounded(DesktopLayout l) {
  if (l.monitors.size() > kMaxMonitors) l.monitors.resize(kMaxMonitors);
  for (auto& m : l.monitors) m.name = cut(m.name, kMaxMonitorName);
  return l;
}

bool sameList(const DesktopLayout& a, const DesktopLayout& b) {
  if (a.monitors.size() != b.monitors.size()) return false;
  for (size_t i = 0; i < a.monitors.size(); ++i) {
    const MonitorInfo &m = a.monitors[i], &n = b.monitors[i];
    if (m.name != n.name || m.x != n.x || m.y != n.y || m.w != n.w || m.h != n.h ||
        m.primary != n.primary)
      return false;
  }
  return a.x == b.x && a.y == b.y && a.w == b.w && a.h == b.h;
}

// The primary monitor: the one marked so, else the one at the desktop's origin, else the first.
int primaryOf(const DesktopLayout& l) {
  for (size_t i = 0; i < l.monitors.size(); ++i)
    if (l.monitors[i].primary) return static_cast<int>(i);
  for (size_t i = 0; i < l.monitors.size(); ++i)
    if (l.monitors[i].x == 0 && l.monitors[i].y == 0) return static_cast<int>(i);
  return 0;
}

}  // namespace

Monitors::Monitors(AreaSink onArea, Reader read, Watcher watcher)
    : onArea_(std::move(onArea)), read_(std::move(read)), watcher_(std::move(watcher)) {
  if (!read_) read_ = [] { return desktopLayout(); };
  if (!watcher_) watcher_ = [](std::function<void()> cb) { return watchLayout(std::move(cb)); };
}

Monitors::~Monitors() {
  watch_.reset();  // no call of refresh after this
}

bool Monitors::refresh() {
  // Bounded before the comparison because the stored layout is: an overlong name would otherwise
  // count as a change at each refresh.
  DesktopLayout fresh = bounded(read_());
  bool changed = false;
  {
    std::lock_guard l(mu_);
    changed = !sameList(layout_, fresh);
    if (changed) {
      // The choice is carried over by name, since indexes shift when a monitor comes or goes. On
      // the first read the old list is empty, so chosen is too and the primary one is taken.
      const std::string chosen = current_ < static_cast<int>(layout_.monitors.size())
                                     ? layout_.monitors[static_cast<size_t>(current_)].name
                                     : std::string();
      int next = -1;
      for (size_t i = 0; i < fresh.monitors.size() && !chosen.empty(); ++i)
        if (fresh.monitors[i].name == chosen) next = static_cast<int>(i);
      if (next < 0) next = primaryOf(fresh);
      layout_ = std::move(fresh);
      current_ = next;
    }
  }
  if (changed) apply();
  return changed;
}

void Monitors::watch() {
  if (watch_) return;
  watch_ = watcher_([this] {
    if (!refresh()) return;
    std::function<void()> cb;
    {
      std::lock_guard l(mu_);
      cb = onList_;
    }
    if (cb) cb();
  });
}

void Monitors::setListener(std::function<void()> onList) {
  std::lock_guard l(mu_);
  onList_ = std::move(onList);
}

bool Monitors::choose(int64_t i) {
  bool known = false, log = false;
  {
    std::lock_guard l(mu_);
    // Compared as 64 bits before the narrowing, so a huge index cannot wrap to a listed one.
    known = i >= 0 && i < static_cast<int64_t>(layout_.monitors.size());
    if (known) {
      current_ = static_cast<int>(i);
    } else if (!loggedUnknown_) {
      loggedUnknown_ = true;
      log = true;
    }
  }
  if (log) logf("monitor: no monitor %lld", static_cast<long long>(i));
  if (known) apply();
  return known;
}

std::string Monitors::listMessage() {
  nlohmann::json list = nlohmann::json::array();
  int cur = 0;
  {
    std::lock_guard l(mu_);
    for (size_t i = 0; i < layout_.monitors.size(); ++i) {
      const MonitorInfo& m = layout_.monitors[i];
      list.push_back({{"i", i},
                      {"name", m.name},
                      {"x", m.x},
                      {"y", m.y},
                      {"w", m.w},
                      {"h", m.h},
                      {"primary", m.primary}});
    }
    cur = current_;
  }
  const nlohmann::json msg{{"t", "monitors"}, {"list", std::move(list)}, {"current", cur}};
  // With replace, invalid UTF-8 in a monitor's name becomes U+FFFD; the default handler would
  // throw.
  return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int Monitors::current() {
  std::lock_guard l(mu_);
  return current_;
}

ScreenArea Monitors::areaLocked() const {
  // An empty area means the whole screen; pointerArea() then returns an empty one as well.
  if (layout_.monitors.empty()) return {};
  const MonitorInfo& m = layout_.monitors[static_cast<size_t>(current_)];
  // A monitor that is the whole desktop is captured as the whole screen.
  if (m.x == layout_.x && m.y == layout_.y && m.w == layout_.w && m.h == layout_.h) return {};
  return {current_, m.x, m.y, m.w, m.h};
}

ScreenArea Monitors::captureArea() {
  std::lock_guard l(mu_);
  return areaLocked();
}

PointerArea Monitors::pointerArea() {
  std::lock_guard l(mu_);
  const ScreenArea a = areaLocked();
  if (a.w <= 0 || a.h <= 0) return {};
  return {a.x, a.y, a.w, a.h, layout_.x, layout_.y, layout_.w, layout_.h};
}

void Monitors::apply() {
  if (!onArea_) return;
  ScreenArea told = captureArea();
  // choose() and the watch can be here at once. If one thread reads area A, and another sets and
  // tells B before the first tells A, the first reads again, finds B and tells it, so the sink
  // does not stay on A.
  for (;;) {
    onArea_(told);
    const ScreenArea now = captureArea();
    if (now == told) return;
    told = now;
  }
}

}  // namespace tovi
