// The monitors a phone can choose from: one is captured at a time, the primary one unless a
// phone chose another, and "move" positions map to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "input.h"
#include "platform.h"
#include "video.h"

namespace tovi {

// Most monitors listed (the rest are left out) and longest name kept (in bytes, cut at a
// character boundary).
inline constexpr size_t kMaxMonitors = 16;
inline constexpr size_t kMaxMonitorName = 64;

class Monitors {
 public:
  using Reader = std::function<DesktopLayout()>;
  using AreaSink = std::function<void(const ScreenArea&)>;
  using Watcher = std::function<std::unique_ptr<LayoutWatch>(std::function<void()>)>;

  // read gives the layout (the platform's desktopLayout when empty); onArea is told the part
  // of the desktop to capture whenever it changes, with no lock held.
  explicit Monitors(AreaSink onArea, Reader read = {}, Watcher watcher = {});
  ~Monitors();
  Monitors(const Monitors&) = delete;
  Monitors& operator=(const Monitors&) = delete;

  // Reads the layout again; true when the list changed. The chosen monitor stays chosen while
  // a monitor of its name is listed; else the primary one is.
  bool refresh();
  // Starts watching the layout: every change refreshes, and a changed list goes to the
  // listener.
  void watch();
  // Called (on the watch's thread, no lock held) after a change of the list.
  void setListener(std::function<void()> onList);

  // Captures monitor i of the list; false (and nothing changes) for an index not listed. The
  // first unknown index is logged.
  bool choose(int64_t i);
  // {"t":"monitors","list":[{"i":0,"name":…,"x":…,"y":…,"w":…,"h":…,"primary":true},…],
  //  "current":N}
  std::string listMessage();
  int current();
  ScreenArea captureArea();
  PointerArea pointerArea();

 private:
  // Tells onArea the current area until it stays the one told.
  void apply();
  ScreenArea areaLocked() const;

  AreaSink onArea_;
  Reader read_;
  Watcher watcher_;

  std::mutex mu_;
  DesktopLayout layout_;
  int current_ = 0;
  bool loggedUnknown_ = false;
  std::function<void()> onList_;

  std::unique_ptr<LayoutWatch> watch_;  // set once by watch(), before any call of it
};

}  // namespace tovi
