// The platform layer on Linux (X11): the same operations the Windows layer offers.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform.h"
#include "tray.h"

extern char** environ;

namespace tovi {

namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return (v && *v) ? std::string(v) : fallback;
}

std::string homeDir() {
  std::string home = envOr("HOME", "");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::array<char, 4096> buf{};
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return "/";
}

// Resolves a bare program name through PATH before fork, so the child only calls exec.
std::string resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string path = envOr("PATH", "/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return "";
}

// Starts a program detached from the agent (not waited for by the caller).
void spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  ProcessLaunch launch;
  launch.path = program;
  launch.args = args;
  launch.hidden = false;
  launch.dieWithAgent = false;
  StartResult r = startProcess(launch);
  if (!r.child) return;
  // Reap it in the background so no zombie is left.
  std::thread([c = std::shared_ptr<ChildProcess>(std::move(r.child))] { c->wait(); }).detach();
}

}  // namespace

// ---------------------------------------------------------------- single instance, files

bool singleInstance(const std::string& lockDir) {
  const std::string runtime = envOr("XDG_RUNTIME_DIR", "");
  const std::string path =
      runtime.empty() ? lockDir + "/agent.lock" : runtime + "/tovi-remote-agent.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no lock possible: run as if alone
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return !held;
  }
  return true;  // the descriptor stays open, holding the lock for the process's life
}

void setDPIAware() {}

void makePrivateDirs(const std::string& path) {
  std::filesystem::path p;
  for (const auto& part : std::filesystem::path(path)) {
    p /= part;
    ::mkdir(p.c_str(), 0700);
  }
}

std::FILE* openPrivateAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

std::string writePrivateFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string err = "write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return err;
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) return "write " + path + ": " + std::strerror(errno);
  return "";
}

std::string exeDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return p.parent_path().string();
}

std::string defaultDataBase() {
  std::string base = envOr("XDG_DATA_HOME", "");
  if (!base.empty() && base[0] == '/') return base;
  return homeDir() + "/.local/share";
}

std::string osHostName() {
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return buf.data();
}

std::string ffmpegExeName() {
  return "ffmpeg";
}

void openURL(const std::string& url) {
  spawnDetached("xdg-open", {url});
}

void openFolder(const std::string& path) {
  spawnDetached("xdg-open", {path});
}

// ---------------------------------------------------------------- keep awake

namespace {

// Holds a login1 "sleep" inhibitor while true; without a system bus nothing happens.
class SleepInhibitor {
 public:
  void set(bool on) {
    if (!on) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    if (fd_ >= 0) return;
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
    if (!bus) {
      g_clear_error(&err);
      return;
    }
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit",
        g_variant_new("(ssss)", "sleep", "Tovi Remote", "A paired phone may connect", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &fds, nullptr, &err);
    if (reply && fds) {
      gint32 index = -1;
      g_variant_get(reply, "(h)", &index);
      fd_ = g_unix_fd_list_get(fds, index, nullptr);
    }
    if (reply) g_variant_unref(reply);
    if (fds) g_object_unref(fds);
    g_clear_error(&err);
    g_object_unref(bus);
  }

 private:
  int fd_ = -1;
};

}  // namespace

void keepAwake(AwakeQueue& q) {
  std::thread([&q] {
    SleepInhibitor inhibitor;
    for (;;) inhibitor.set(q.take());
  }).detach();
}

// ---------------------------------------------------------------- screen and input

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

  static KeySym keysymOfVk(uint16_t vk) {
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    if (vk >= 112 && vk <= 135) return XK_F1 + (vk - 112);
    switch (vk) {
      case 8:
        return XK_BackSpace;
      case 9:
        return XK_Tab;
      case 13:
        return XK_Return;
      case 16:
        return XK_Shift_L;
      case 17:
        return XK_Control_L;
      case 18:
        return XK_Alt_L;
      case 27:
        return XK_Escape;
      case 32:
        return XK_space;
      case 33:
        return XK_Prior;
      case 34:
        return XK_Next;
      case 35:
        return XK_End;
      case 36:
        return XK_Home;
      case 37:
        return XK_Left;
      case 38:
        return XK_Up;
      case 39:
        return XK_Right;
      case 40:
        return XK_Down;
      case 45:
        return XK_Insert;
      case 46:
        return XK_Delete;
      case 91:
        return XK_Super_L;
      case 92:
        return XK_Super_R;
      default:
        return NoSymbol;
    }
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
      const uint16_t u = k.wScan;
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (!up) high_ = u;
        return;
      }
      uint32_t cp = u;
      if (u >= 0xDC00 && u <= 0xDFFF) {
        if (high_ == 0) return;
        cp = 0x10000 + ((static_cast<uint32_t>(high_) - 0xD800) << 10) + (u - 0xDC00);
      }
      if (up) high_ = 0;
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
  uint16_t high_ = 0;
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

// ---------------------------------------------------------------- child processes

namespace {

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int out, int err) : pid_(pid), out_(out) {
    if (err >= 0) {
      errThread_ = std::thread([this, err] {
        char buf[4096];
        for (;;) {
          const ssize_t n = ::read(err, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          std::lock_guard l(mu_);
          errText_.append(buf, static_cast<size_t>(n));
        }
        ::close(err);
      });
    }
  }
  ~LinuxChild() override {
    kill();
    wait();
    if (out_ >= 0) ::close(out_);
  }

  long read(uint8_t* buf, size_t n) override {
    if (out_ < 0) return -1;
    for (;;) {
      const ssize_t r = ::read(out_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return static_cast<long>(r);
    }
  }

  void kill() override {
    std::lock_guard l(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  int wait() override {
    std::lock_guard w(waitMu_);
    if (!waited_) {
      int st = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &st, 0);
      } while (r < 0 && errno == EINTR);
      {
        std::lock_guard l(mu_);
        reaped_ = true;
      }
      status_ = (r == pid_ && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
      if (errThread_.joinable()) errThread_.join();
      waited_ = true;
    }
    return status_;
  }

  std::string stderrText() override {
    std::lock_guard l(mu_);
    return errText_;
  }

 private:
  pid_t pid_;
  int out_;
  std::thread errThread_;
  std::mutex mu_;      // errText_, reaped_
  std::mutex waitMu_;  // one waiter at a time
  std::string errText_;
  bool reaped_ = false;
  bool waited_ = false;
  int status_ = -1;
};

}  // namespace

StartResult startProcess(const ProcessLaunch& launch) {
  const std::string program = resolveProgram(launch.path);
  if (program.empty())
    return {nullptr, "exec: \"" + launch.path + "\": executable file not found in $PATH"};

  std::vector<std::string> argvStore;
  argvStore.push_back(launch.path);
  argvStore.insert(argvStore.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe, execPipe})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  if ((launch.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (launch.captureStderr && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
      ::pipe2(execPipe, O_CLOEXEC) != 0) {
    std::string err = std::string("pipe: ") + std::strerror(errno);
    closeAll();
    return {nullptr, err};
  }
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::string err = std::string("fork: ") + std::strerror(errno);
    closeAll();
    if (devNull >= 0) ::close(devNull);
    return {nullptr, err};
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    if (launch.dieWithAgent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the agent
      if (::getppid() != parent) ::_exit(127);
    } else {
      ::setsid();
    }
    ::dup2(devNull, 0);
    ::dup2(launch.pipeStdout ? outPipe[1] : devNull, 1);
    ::dup2(launch.captureStderr ? errPipe[1] : devNull, 2);
    ::execve(program.c_str(), argv.data(), environ);
    const int e = errno;
    (void)!::write(execPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  if (devNull >= 0) ::close(devNull);
  ::close(execPipe[1]);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(execPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(execPipe[0]);
  if (n > 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (outPipe[0] >= 0) ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    return {nullptr, "fork/exec " + program + ": " + std::strerror(childErr)};
  }
  return {std::make_unique<LinuxChild>(pid, outPipe[0], errPipe[0]), ""};
}

// ================================================================ tray facility
// (AppIndicator; this section belongs to the tray.)
//
// The icon and its menu live on the GTK thread, which is the thread that calls run().
// Every other thread hands its work over through post(), which keeps the order of calls.
// AppIndicator cannot tell a left click from a request for the menu: every click shows
// the menu, whose first item opens the panel; that item is also the indicator's
// secondary-activate target, so a middle click on the icon opens the panel at once.

}  // namespace tovi

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>

namespace tovi {

namespace {

// The PNG image of the ICO that suits a tray best: 48 px, else 32 px, else the largest.
std::string trayPngFromIco(std::string_view ico) {
  auto le = [&](size_t at, size_t n) {
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) v |= uint32_t{static_cast<uint8_t>(ico[at + k])} << (8 * k);
    return v;
  };
  if (ico.size() < 6 || le(0, 2) != 0 || le(2, 2) != 1) return "";
  const size_t count = le(4, 2);
  if (ico.size() < 6 + count * 16) return "";
  std::string_view best;
  int bestRank = -1;
  for (size_t k = 0; k < count; ++k) {
    const size_t e = 6 + k * 16;
    const uint32_t w = le(e, 1) == 0 ? 256 : le(e, 1);
    const size_t len = le(e + 8, 4);
    const size_t off = le(e + 12, 4);
    if (off > ico.size() || len > ico.size() - off || len < 8) continue;
    const std::string_view data = ico.substr(off, len);
    if (data.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) continue;
    const int rank = w == 48 ? 1000 : w == 32 ? 999 : static_cast<int>(w);
    if (rank > bestRank) {
      bestRank = rank;
      best = data;
    }
  }
  return std::string(best);
}

class IndicatorTray final : public TrayFacility {
 public:
  ~IndicatorTray() override { removeIconFiles(); }

  void setLog(std::function<void(const std::string&)> log) override {
    std::lock_guard l(mu_);
    log_ = std::move(log);
  }

  void run(std::function<void()> onReady, std::function<void()> onExit) override {
    gtkThread_ = std::this_thread::get_id();
    onReady_ = std::move(onReady);
    onExit_ = std::move(onExit);
    running_ = true;
    if (!gtk_init_check(nullptr, nullptr)) {
      log("tray: no display");
      // No tray, but the thread stays in a loop as it would with one.
      loop_ = g_main_loop_new(nullptr, FALSE);
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
      loop_ = nullptr;
      return;
    }
    waitStart_ = std::chrono::steady_clock::now();
    g_timeout_add(250, &IndicatorTray::lookForHost, this);
    lookForHost(this);
    gtk_main();
  }

  void setIcon(std::string_view ico) override {
    post([this, png = trayPngFromIco(ico)] {
      if (!ind_ || iconDir_.empty() || png.empty()) return;
      const std::string name = "tovi-remote-" + std::to_string(++iconSerial_);
      const std::string file = iconDir_ + "/" + name + ".png";
      GError* err = nullptr;
      if (!g_file_set_contents(file.c_str(), png.data(), static_cast<gssize>(png.size()), &err)) {
        log(std::string("tray icon: ") + (err ? err->message : "write failed"));
        g_clear_error(&err);
        return;
      }
      app_indicator_set_icon_full(ind_, name.c_str(), "Tovi Remote");
      app_indicator_set_status(ind_, APP_INDICATOR_STATUS_ACTIVE);
      if (!iconFile_.empty()) std::remove(iconFile_.c_str());
      iconFile_ = file;
    });
  }

  // The indicator protocol has no tooltip; its title is what hosts show instead.
  void setTooltip(const std::string& text) override {
    post([this, text] {
      if (ind_) app_indicator_set_title(ind_, text.c_str());
    });
  }

  int addItem(const std::string& title, const std::string& tooltip) override {
    const int id = nextId_++;
    post([this, id, title, tooltip] {
      GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
      if (!tooltip.empty()) gtk_widget_set_tooltip_text(item, tooltip.c_str());
      g_object_set_data(G_OBJECT(item), "tovi-item", GINT_TO_POINTER(id));
      g_signal_connect(item, "activate", G_CALLBACK(&IndicatorTray::activated), this);
      append(id, item);
    });
    return id;
  }

  void disable(int item) override {
    post([this, item] {
      if (GtkWidget* w = widget(item)) gtk_widget_set_sensitive(w, FALSE);
    });
  }

  void addSeparator() override {
    const int id = nextId_++;
    post([this, id] { append(id, gtk_separator_menu_item_new()); });
  }

  void setTitle(int item, const std::string& title) override {
    post([this, item, title] {
      if (GtkWidget* w = widget(item)) gtk_menu_item_set_label(GTK_MENU_ITEM(w), title.c_str());
    });
  }

  void setLeftClick(std::function<void()> cb) override {
    {
      std::lock_guard l(mu_);
      left_ = std::move(cb);
    }
    // A middle click activates the first item, the one that opens the panel.
    post([this] {
      GtkWidget* w = widget(0);
      if (!w || !ind_) return;
      app_indicator_set_secondary_activate_target(ind_, w);
    });
  }

  void setClickHandler(std::function<void(int)> cb) override {
    std::lock_guard l(mu_);
    click_ = std::move(cb);
  }

  void quit() override {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    post([this, done] {
      finish();
      done->set_value();
    });
    // From another thread, return once the icon is gone (the process may end right after).
    if (running_ && std::this_thread::get_id() != gtkThread_)
      finished.wait_for(std::chrono::seconds(3));
  }

 private:
  void log(const std::string& line) {
    std::function<void(const std::string&)> f;
    {
      std::lock_guard l(mu_);
      f = log_;
    }
    if (f) f(line);
  }

  // Runs fn on the GTK thread, after every function posted before it.
  void post(std::function<void()> fn) {
    std::lock_guard l(mu_);
    queue_.push_back(std::move(fn));
    if (!drainPending_) {
      drainPending_ = true;
      g_idle_add(&IndicatorTray::drain, this);
    }
  }

  static gboolean drain(gpointer self) {
    auto* t = static_cast<IndicatorTray*>(self);
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard l(t->mu_);
        if (t->queue_.empty()) {
          t->drainPending_ = false;
          return G_SOURCE_REMOVE;
        }
        fn = std::move(t->queue_.front());
        t->queue_.pop_front();
      }
      fn();
    }
  }

  static void activated(GtkMenuItem* item, gpointer self) {
    auto* t = static_cast<IndicatorTray*>(self);
    const int id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "tovi-item"));
    std::function<void(int)> cb;
    {
      std::lock_guard l(t->mu_);
      cb = t->click_;
    }
    if (cb) cb(id);
  }

  GtkWidget* widget(int id) const {
    if (id < 0 || static_cast<size_t>(id) >= items_.size()) return nullptr;
    return items_[static_cast<size_t>(id)];
  }

  void append(int id, GtkWidget* w) {
    if (static_cast<size_t>(id) >= items_.size()) items_.resize(static_cast<size_t>(id) + 1);
    items_[static_cast<size_t>(id)] = w;
    if (menu_) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show(w);
    }
  }

  // Whether anything can show the icon: a status-notifier watcher on the session bus,
  // or an XEmbed system tray on the X screen (AppIndicator falls back to that one).
  static bool hostPresent() {
    bool found = false;
    GError* err = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err)) {
      GVariant* r = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
      if (r) {
        gboolean has = FALSE;
        g_variant_get(r, "(b)", &has);
        found = has;
        g_variant_unref(r);
      }
      g_object_unref(bus);
    }
    g_clear_error(&err);
    if (found) return true;
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
      Display* x = GDK_DISPLAY_XDISPLAY(display);
      const std::string sel = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
      found = XGetSelectionOwner(x, XInternAtom(x, sel.c_str(), False)) != 0;
    }
    return found;
  }

  // Polled on the GTK thread until a host shows up or the wait is over.
  static gboolean lookForHost(gpointer self) {
    auto* t = static_cast<IndicatorTray*>(self);
    if (t->ind_ || t->gaveUp_) return G_SOURCE_REMOVE;
    if (hostPresent()) {
      t->createIcon();
      return G_SOURCE_REMOVE;
    }
    if (std::chrono::steady_clock::now() - t->waitStart_ > std::chrono::seconds(5)) {
      t->gaveUp_ = true;
      t->log("tray: no indicator host");
      return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
  }

  void createIcon() {
    GError* err = nullptr;
    gchar* dir = g_dir_make_tmp("tovi-tray-XXXXXX", &err);  // private: 0700
    if (!dir) {
      log(std::string("tray: ") + (err ? err->message : "no temporary folder"));
      g_clear_error(&err);
      return;
    }
    iconDir_ = dir;
    g_free(dir);
    ind_ = app_indicator_new("tovi-remote", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_icon_theme_path(ind_, iconDir_.c_str());
    app_indicator_set_title(ind_, "Tovi Remote");
    menu_ = gtk_menu_new();
    for (GtkWidget* w : items_) {
      if (!w) continue;
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), w);
      gtk_widget_show(w);
    }
    app_indicator_set_menu(ind_, GTK_MENU(menu_));
    // The icon turns visible with the first image (setIcon).
    std::thread(onReady_).detach();
  }

  void finish() {
    if (finished_) return;
    finished_ = true;
    if (ind_) {
      app_indicator_set_status(ind_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(ind_);
      ind_ = nullptr;
      if (GdkDisplay* d = gdk_display_get_default()) gdk_display_flush(d);
    }
    removeIconFiles();
    if (onExit_) onExit_();
    if (loop_) {
      g_main_loop_quit(loop_);
    } else if (gtk_main_level() > 0) {
      gtk_main_quit();
    }
  }

  void removeIconFiles() {
    if (!iconFile_.empty()) std::remove(iconFile_.c_str());
    iconFile_.clear();
    if (!iconDir_.empty()) ::rmdir(iconDir_.c_str());
    iconDir_.clear();
  }

  std::mutex mu_;  // queue_, drainPending_, click_, left_, log_
  std::deque<std::function<void()>> queue_;
  bool drainPending_ = false;
  std::function<void(int)> click_;
  std::function<void()> left_;
  std::function<void(const std::string&)> log_;
  std::atomic<int> nextId_{0};
  std::atomic<bool> running_{false};
  std::thread::id gtkThread_;

  // GTK thread only.
  std::function<void()> onReady_;
  std::function<void()> onExit_;
  GMainLoop* loop_ = nullptr;
  AppIndicator* ind_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<GtkWidget*> items_;
  std::string iconDir_;
  std::string iconFile_;
  int iconSerial_ = 0;
  bool gaveUp_ = false;
  bool finished_ = false;
  std::chrono::steady_clock::time_point waitStart_;
};

}  // namespace

std::unique_ptr<TrayFacility> makeTrayFacility() {
  return std::make_unique<IndicatorTray>();
}

}  // namespace tovi
