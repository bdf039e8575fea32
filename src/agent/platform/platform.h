// The platform layer: every call into the operating system goes through here.
// One folder per OS (linux/, windows/) with one file per facility, chosen by CMake;
// the OS-free helpers they share are in common.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chan.h"

namespace tovi {

// One input record exactly as SendInput takes it (INPUT of 64-bit Windows, 40 bytes).
struct MouseInput {
  int32_t dx;
  int32_t dy;
  uint32_t mouseData;
  uint32_t dwFlags;
  uint32_t time;
  uint32_t pad;
  uint64_t dwExtraInfo;
};
struct KeybdInput {
  uint16_t wVk;
  uint16_t wScan;
  uint32_t dwFlags;
  uint32_t time;
  uint32_t pad;
  uint64_t dwExtraInfo;
  uint64_t pad2;
};
struct rawInput {
  uint32_t Type;  // 0 mouse, 1 keyboard
  uint32_t pad;
  union {
    MouseInput mi;
    KeybdInput ki;
  } U;
};
static_assert(sizeof(rawInput) == 40);
static_assert(offsetof(rawInput, U) == 8);
static_assert(offsetof(rawInput, U.mi.dx) == 8 && offsetof(rawInput, U.mi.dy) == 12);
static_assert(offsetof(rawInput, U.mi.mouseData) == 16 && offsetof(rawInput, U.mi.dwFlags) == 20);
static_assert(offsetof(rawInput, U.mi.time) == 24 && offsetof(rawInput, U.mi.dwExtraInfo) == 32);
static_assert(offsetof(rawInput, U.ki.wVk) == 8 && offsetof(rawInput, U.ki.wScan) == 10);
static_assert(offsetof(rawInput, U.ki.dwFlags) == 12 && offsetof(rawInput, U.ki.time) == 16);
static_assert(offsetof(rawInput, U.ki.dwExtraInfo) == 24);

constexpr uint32_t kInputMouse = 0;
constexpr uint32_t kInputKeyboard = 1;

// Queue of keep-awake requests (capacity 4).
using AwakeQueue = Chan<bool>;

// False only when another agent of this user already runs. The lock lives as long
// as the process. lockDir is where the lock file goes when the OS has no better place.
bool singleInstance(const std::string& lockDir);
void setDPIAware();
// Process-wide desktop set-up (the X error handler on Linux). Called once on the main
// thread at start, before any other thread or the tray uses the desktop; later calls do
// nothing.
void prepareDesktop();
// Primary screen size in pixels; {0, 0} when there is no display.
std::pair<int, int> screenSize();
// One monitor of the desktop, in desktop pixels.
struct MonitorInfo {
  std::string name;
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool primary = false;
};
// The monitors in the system's order, and the rectangle that absolute pointer positions span
// (the X screen; the virtual screen on Windows).
struct DesktopLayout {
  std::vector<MonitorInfo> monitors;
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
};
// The current layout; no monitors and an empty rectangle when there is no display. A display
// that names no monitors gives one monitor over the whole screen.
DesktopLayout desktopLayout();
// Watches for changes of the monitor layout while it lives.
class LayoutWatch {
 public:
  virtual ~LayoutWatch() = default;
};
// Calls onChange, on a thread of its own, whenever the layout may have changed (it may also
// call it when nothing did). Null when the desktop cannot be watched. Destroying the watch
// stops it; no call is made after the destructor returns.
std::unique_ptr<LayoutWatch> watchLayout(std::function<void()> onChange);
// Starts the keep-awake worker, which applies every value taken from q in order.
void keepAwake(AwakeQueue& q);
// Shows url in the user's browser; returns at once.
void openURL(const std::string& url);
// Opens a folder in the file manager (started normally, not waited for).
void openFolder(const std::string& path);
// Injects the records in order as one batch; an empty list does nothing.
void sendInputs(const std::vector<rawInput>& records);
// Where the pointer is, in desktop pixels (the primary screen's top-left corner is 0,0);
// nothing when it cannot be read (no display, the pointer on another X screen).
std::optional<std::pair<int, int>> pointerPosition();

// Files private to the user: folders 0700, files 0600.
// Creates path and every missing parent; errors are left to later file operations.
void makePrivateDirs(const std::string& path);
// Opens path for appending (created 0600 if missing); null on failure.
std::FILE* openPrivateAppend(const std::string& path);
// Creates or truncates path (0600) and writes data through to the disk; "" or the error text.
std::string writePrivateFile(const std::string& path, std::string_view data);
// Renames from over to in one step, durable once it returns (a power cut after it cannot
// bring the old file back); "" or the error text.
std::string replaceFile(const std::string& from, const std::string& to);

// n bytes from the OS's secure random source as URL-safe base64 without "=" (random
// identifiers). The source does not fail in practice; if it does, the process aborts
// rather than hand out a predictable value.
std::string randB64(size_t n);

// An environment variable as UTF-8 text; "" when unset.
std::string envText(const char* name);

// Root certificates (DER) that the OS trusts beyond what OpenSSL finds by itself: the
// system certificate store on Windows, nothing elsewhere.
std::vector<std::string> systemRootCertificates();

// Folder of the running executable, or "" when it cannot be learned.
std::string exeDir();
// Per-user base folder of the data folder when LOCALAPPDATA is empty.
std::string defaultDataBase();
// The OS host name, or "" when there is none.
std::string osHostName();
// Name of the FFmpeg executable on this OS ("ffmpeg.exe" or "ffmpeg").
std::string ffmpegExeName();

// Child processes: argument list (never a shell), standard input from the null
// device, hidden where the OS has windows, killed when the agent ends. A child inherits
// no descriptor or handle of the agent beyond its standard input, output and error.
struct ProcessLaunch {
  std::string path;
  std::vector<std::string> args;  // without the program name
  bool pipeStdout = false;        // else the null device
  bool captureStderr = false;     // collected in memory; else the null device
  bool hidden = true;             // the attributes of `hidden`
  bool dieWithAgent = true;       // false for programs that must outlive the agent (a browser)
};

class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Reads standard output: bytes read, 0 at the end, -1 on error.
  virtual long read(uint8_t* buf, size_t n) = 0;
  // Forced kill of the child and everything it started (for a child that dies with the
  // agent); safe to call at any time and more than once.
  virtual void kill() = 0;
  // Waits for the exit (once); exit status, or -1 when killed or unknown. What a child
  // that dies with the agent left running is killed with it; standard error is read for
  // at most a moment after the exit.
  virtual int wait() = 0;
  // The last 64 KiB of standard error collected so far (complete after wait).
  virtual std::string stderrText() = 0;
};

struct StartResult {
  std::unique_ptr<ChildProcess> child;  // null on failure
  std::string error;                    // why the start failed
};
StartResult startProcess(const ProcessLaunch& launch);

// What any system tray offers. Implemented per OS in the platform layer; a fake in tests.
class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Runs the message loop on the calling thread until quit(); calls onReady once,
  // on a task of its own, after the icon exists. Returns "" when the loop ends, or at
  // once why no icon can be made (no display, images that cannot be loaded): then no
  // loop ran, onReady is never called and the agent goes on without a tray.
  virtual std::string run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  virtual void setIcon(std::string_view ico) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  // Appends an item and returns its id; its clicks go to the click handler.
  virtual int addItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void disable(int item) = 0;
  virtual void addSeparator() = 0;
  virtual void setTitle(int item, const std::string& title) = 0;
  // Shows or hides an item; a hidden one keeps its place for when it shows again.
  virtual void setVisible(int item, bool visible) = 0;
  // A notification beside the icon (a balloon); a click on it acts as a left click on the
  // icon. A tray that has none shows nothing.
  virtual void notify(const std::string& title, const std::string& text) {
    (void)title;
    (void)text;
  }
  virtual void setLeftClick(std::function<void()> cb) = 0;
  // Called with the item id of every click (on the tray's thread).
  virtual void setClickHandler(std::function<void(int item)> cb) = 0;
  // Removes the icon and runs the exit callback once.
  virtual void quit() = 0;
  // Where the facility writes its own notes (e.g. no indicator host yet); set before run().
  virtual void setLog(std::function<void(const std::string&)> log) { (void)log; }
};

// The system tray of this OS.
std::unique_ptr<TrayFacility> makeTrayFacility();

// From now on, the system's requests to end the agent (on Linux SIGTERM and SIGINT) call
// onStop once, on a thread of its own. Where such requests come to the tray's window
// instead, nothing more is watched. Call once; "" or why the requests cannot be watched.
std::string watchStopRequests(std::function<void()> onStop);

// The desktop's clipboard, text only (UTF-8). Implemented per OS; a fake in tests.
// The facility's own thread serves the clipboard; nothing is read from it unless watched.
class ClipboardFacility {
 public:
  // Text another program put on the clipboard, or only its size when it is over the
  // limit given to watch (text empty then).
  using OnText = std::function<void(std::string text, size_t size)>;
  virtual ~ClipboardFacility() = default;
  // From now on, each time another program puts text on the clipboard, onText is called
  // on the facility's thread (never for text this facility set). False when the desktop
  // has no clipboard. A later call replaces the callback.
  virtual bool watch(size_t maxBytes, OnText onText) = 0;
  // Stops calling onText; returns once no call is running.
  virtual void unwatch() = 0;
  // Makes text the clipboard's content (valid UTF-8, no more than 256 KiB); true once other
  // programs can read it.
  virtual bool setText(std::string text) = 0;
};

// The clipboard of this desktop.
std::unique_ptr<ClipboardFacility> makeClipboardFacility();

// The GStreamer source that captures what this PC plays (its loopback or monitor), as a
// factory name and properties set by their string values.
struct SoundCapture {
  std::string factory;
  std::vector<std::pair<std::string, std::string>> properties;
  std::string unavailable;  // why this PC has no sound to capture; "" when it may have
};
SoundCapture soundCapture();

}  // namespace tovi
