// The Linux platform layer against the real system: child processes, the instance
// lock, and input injection into a private X server.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "platform.h"
#include "xvfb.h"

// Xlib last: its macros (None, Bool, Status) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

using namespace tovi;
namespace fs = std::filesystem;

namespace {

std::string readAll(ChildProcess& c) {
  std::string out;
  uint8_t buf[4096];
  long n;
  while ((n = c.read(buf, sizeof buf)) > 0)
    out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  return out;
}

std::string runOut(const std::string& path, std::vector<std::string> args) {
  ProcessLaunch s{path, std::move(args), true, false, true};
  auto r = startProcess(s);
  if (!r.child) return "start failed: " + r.error;
  std::string out = readAll(*r.child);
  r.child->wait();
  return out;
}

TEST(ChildProcess, OutputErrorTextAndStatus) {
  ProcessLaunch s{"sh",
                  {"-c", "printf hello; echo oops >&2; read x; echo \"in=$x\"; exit 3"},
                  true,
                  true,
                  true};
  auto r = startProcess(s);
  ASSERT_TRUE(r.child) << r.error;
  EXPECT_EQ(readAll(*r.child), "helloin=\n");  // standard input is the null device
  EXPECT_EQ(r.child->wait(), 3);
  EXPECT_EQ(r.child->stderrText(), "oops\n");
}

TEST(ChildProcess, ArgumentsAreNeverInterpretedByAShell) {
  EXPECT_EQ(runOut("printf", {"%s|", "a b", "$(touch /tmp/tovi-pwned)", ";ls", "*"}),
            "a b|$(touch /tmp/tovi-pwned)|;ls|*|");
  EXPECT_FALSE(fs::exists("/tmp/tovi-pwned"));
}

TEST(ChildProcess, StartFailuresAreReported) {
  for (const char* path : {"/nonexistent/ffmpeg", "no-such-program-tovi"}) {
    auto r = startProcess(ProcessLaunch{path, {}, true, true, true});
    EXPECT_FALSE(r.child) << path;
    EXPECT_NE(r.error, "") << path;
  }
}

TEST(ChildProcess, KillEndsARunningProcess) {
  auto r = startProcess(ProcessLaunch{"sleep", {"60"}, true, true, true});
  ASSERT_TRUE(r.child) << r.error;
  r.child->kill();
  EXPECT_EQ(r.child->wait(), -1);
  uint8_t b;
  EXPECT_EQ(r.child->read(&b, 1), 0);  // the pipe ended with the process
  r.child->kill();                     // harmless after the exit
}

// Run as a helper process only: starts `sleep` and exits without stopping it.
TEST(Helper, StartSleepAndExit) {
  const char* file = std::getenv("TOVI_ORPHAN_PID_FILE");
  if (!file) GTEST_SKIP() << "helper for DiesWithTheProcessThatStartedIt";
  auto r = startProcess(ProcessLaunch{"sh", {"-c", "echo $$; exec sleep 60"}, true, false, true});
  ASSERT_TRUE(r.child);
  uint8_t buf[32];
  const long n = r.child->read(buf, sizeof buf);
  std::ofstream(file) << std::string(reinterpret_cast<char*>(buf),
                                     n > 0 ? static_cast<size_t>(n) : 0);
  std::_Exit(0);  // no destructor may stop the child: only the exit of this process
}

TEST(ChildProcess, DiesWithTheProcessThatStartedIt) {
  const fs::path pidFile = fs::temp_directory_path() / ("tovi-orphan-" + std::to_string(getpid()));
  setenv("TOVI_ORPHAN_PID_FILE", pidFile.c_str(), 1);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  auto r = startProcess(
      ProcessLaunch{self, {"--gtest_filter=Helper.StartSleepAndExit"}, false, false, true});
  unsetenv("TOVI_ORPHAN_PID_FILE");
  ASSERT_TRUE(r.child) << r.error;
  r.child->wait();
  std::ifstream in(pidFile);
  int pid = 0;
  in >> pid;
  fs::remove(pidFile);
  ASSERT_GT(pid, 0);
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    gone = !stat || line.find(") Z ") != std::string::npos;  // gone, or a zombie of init
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(gone) << "sleep " << pid << " outlived the process that started it";
}

// wait() on another thread, given up after `limit` (a hung wait fails instead of hanging).
bool waitsWithin(const std::shared_ptr<ChildProcess>& c, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  std::thread([c, done] {
    c->wait();
    done->set_value();
  }).detach();
  return f.wait_for(limit) == std::future_status::ready;
}

bool gone(int pid) {
  for (int i = 0; i < 100; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    if (!stat || line.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(ChildProcess, SeesOnlyStandardDescriptors) {
  // Descriptors the agent holds without close-on-exec: a listening socket and a pipe.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(sock, 1), 0);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // Every descriptor number above 2 that is open in the child (tested without opening any).
  const std::string out =
      runOut("sh", {"-c",
                    "i=3; while [ $i -lt 1024 ]; do [ -e /proc/$$/fd/$i ] && printf '%s ' $i; "
                    "i=$((i+1)); done; [ -e /proc/$$/fd/2 ] && echo ok"});
  EXPECT_EQ(out, "ok\n") << "sock " << sock << ", pipe " << p[0] << " " << p[1];
  ::close(sock);
  ::close(p[0]);
  ::close(p[1]);
}

TEST(ChildProcess, KillReachesTheWholeTree) {
  // A wrapper that starts the real worker and waits for it, as a script named ffmpeg might.
  auto r = startProcess(ProcessLaunch{"sh", {"-c", "sleep 600 & echo $!; wait"}, true, true, true});
  ASSERT_TRUE(r.child) << r.error;
  std::string line;
  uint8_t c;
  while (r.child->read(&c, 1) == 1 && c != '\n') line += static_cast<char>(c);
  const int grandchild = std::stoi(line);
  std::shared_ptr<ChildProcess> child(std::move(r.child));
  child->kill();
  EXPECT_TRUE(waitsWithin(child, std::chrono::seconds(10))) << "wait hung";
  EXPECT_TRUE(gone(grandchild)) << "the worker outlived the kill";
}

TEST(ChildProcess, WaitEndsThoughAGrandchildHoldsStandardError) {
  // The child exits by itself and leaves a process behind that holds its standard error.
  auto r = startProcess(ProcessLaunch{
      "sh", {"-c", "echo before >&2; sleep 600 >/dev/null & echo $!"}, true, true, true});
  ASSERT_TRUE(r.child) << r.error;
  std::string line;
  uint8_t c;
  while (r.child->read(&c, 1) == 1 && c != '\n') line += static_cast<char>(c);
  const int grandchild = std::stoi(line);
  std::shared_ptr<ChildProcess> child(std::move(r.child));
  EXPECT_TRUE(waitsWithin(child, std::chrono::seconds(10))) << "wait hung";
  EXPECT_EQ(child->stderrText(), "before\n");
  EXPECT_TRUE(gone(grandchild)) << "what the child left running outlived it";
}

TEST(ChildProcess, StandardErrorKeepsTheLast64KiB) {
  auto r = startProcess(ProcessLaunch{
      "sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x >&2; echo END >&2"}, false, true, true});
  ASSERT_TRUE(r.child) << r.error;
  r.child->wait();
  const std::string err = r.child->stderrText();
  EXPECT_EQ(err.size(), 65536u);
  EXPECT_EQ(err.substr(err.size() - 5), "xEND\n");
}

TEST(SingleInstance, SecondLockOfTheSameUserFails) {
  const fs::path dir = fs::temp_directory_path() / ("tovi-lock-" + std::to_string(getpid()));
  fs::create_directories(dir);
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(singleInstance(dir.string()));
  EXPECT_FALSE(singleInstance(dir.string()));
  const fs::path other = dir / "other";
  fs::create_directories(other);
  EXPECT_TRUE(singleInstance(other.string()));
  fs::remove_all(dir);
}

TEST(SingleInstance, OneAgentPerDataFolderWithOrWithoutARuntimeFolder) {
  const fs::path dir = fs::temp_directory_path() / ("tovi-lock2-" + std::to_string(getpid()));
  fs::create_directories(dir / "data");
  fs::create_directories(dir / "run1");
  fs::create_directories(dir / "run2");
  struct Case {
    const char* runtime;  // XDG_RUNTIME_DIR of the start, "" unset
    bool alone;
  } cases[] = {
      {"run1", true},   // first start, from a login session
      {"", false},      // a start from cron or ssh on the same data folder
      {"run2", false},  // another runtime folder, same data folder
      {"run1", false},  // the same session again
  };
  for (const auto& c : cases) {
    if (*c.runtime) {
      setenv("XDG_RUNTIME_DIR", (dir / c.runtime).c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(singleInstance((dir / "data").string()), c.alone) << c.runtime;
  }
  unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(dir);
}

TEST(Files, PrivateFilesAndFolders) {
  const fs::path dir =
      fs::temp_directory_path() / ("tovi-files-" + std::to_string(getpid())) / "a" / "b";
  makePrivateDirs(dir.string());
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  const fs::path f = dir / "x";
  EXPECT_EQ(writePrivateFile(f.string(), "one"), "");
  fs::permissions(f, fs::perms::all);
  EXPECT_EQ(writePrivateFile(f.string(), "two"), "");
  EXPECT_EQ(fs::status(f).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(f);
  std::string s;
  in >> s;
  EXPECT_EQ(s, "two");
  EXPECT_NE(writePrivateFile((dir / "missing" / "x").string(), "z"), "");
  fs::remove_all(dir.parent_path().parent_path());
}

// ---- durable saves: every fsync of this program is seen here and passed on.

std::mutex syncMu;
std::vector<std::string> synced;  // what each fsync reached, in order
bool failSync = false;

}  // namespace

extern "C" int fsync(int fd) {
  {
    std::lock_guard l(syncMu);
    std::error_code ec;
    synced.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string());
    if (failSync) {
      errno = EIO;
      return -1;
    }
  }
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

namespace {

int openFds() {
  return static_cast<int>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(Files, ReplaceIsDurableAndNothingLeaks) {
  const fs::path dir = fs::temp_directory_path() / ("tovi-durable-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path tmp = dir / "config.json.tmp", file = dir / "config.json";
  {
    std::lock_guard l(syncMu);
    synced.clear();
  }
  ASSERT_EQ(writePrivateFile(tmp.string(), "new"), "");
  ASSERT_EQ(replaceFile(tmp.string(), file.string()), "");
  {
    std::lock_guard l(syncMu);
    // The data first, then the folder that now names it.
    EXPECT_EQ(synced, (std::vector<std::string>{tmp.string(), dir.string()}));
  }
  EXPECT_FALSE(fs::exists(tmp));
  // A failing sync is reported and leaves no descriptor behind.
  const int before = openFds();
  {
    std::lock_guard l(syncMu);
    failSync = true;
  }
  const std::string err = writePrivateFile(tmp.string(), "other");
  {
    std::lock_guard l(syncMu);
    failSync = false;
  }
  EXPECT_NE(err, "");
  EXPECT_EQ(openFds(), before);
  EXPECT_NE(replaceFile((dir / "missing").string(), file.string()), "");
  fs::remove_all(dir);
}

// ---- input under Xvfb

class XServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = tovi_test::startXvfb("1000x500x24", display_);
    if (!xvfb_) return;
    setenv("DISPLAY", display_.c_str(), 1);
    // A busy server may announce its display before its input devices take events:
    // wait until a pointer move shows.
    for (int i = 0; i < 50; ++i) {
      sendInputs({mouse(66, 132, 0x8001)});
      if (pointer() == std::pair<int, int>{1, 1}) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  static void TearDownTestSuite() {
    if (xvfb_) {
      xvfb_->kill();
      xvfb_->wait();
    }
  }
  void SetUp() override {
    // Only a machine without Xvfb may skip these; where it is installed, not starting is
    // a failure.
    if (display_.empty()) {
      if (!installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
      FAIL() << "Xvfb did not start";
    }
  }
  static bool installed(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
      size_t end = dirs.find(':', start);
      if (end == std::string::npos) end = dirs.size();
      if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0)
        return true;
      start = end + 1;
    }
    return false;
  }
  static std::pair<int, int> pointer() {
    const std::string out = runOut("xdotool", {"getmouselocation"});
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("x:(\\d+) y:(\\d+)"))) return {-1, -1};
    return {std::stoi(m[1]), std::stoi(m[2])};
  }
  static rawInput mouse(int32_t dx, int32_t dy, uint32_t flags) {
    rawInput r{};
    r.Type = kInputMouse;
    r.U.mi.dx = dx;
    r.U.mi.dy = dy;
    r.U.mi.dwFlags = flags;
    return r;
  }
  static rawInput key(uint16_t vk, uint16_t scan, uint32_t flags) {
    rawInput r{};
    r.Type = kInputKeyboard;
    r.U.ki.wVk = vk;
    r.U.ki.wScan = scan;
    r.U.ki.dwFlags = flags;
    return r;
  }
  static inline std::string display_;
  static inline std::unique_ptr<ChildProcess> xvfb_;
};

TEST_F(XServer, ScreenSizeAndAbsoluteMoves) {
  EXPECT_EQ(screenSize(), (std::pair<int, int>{1000, 500}));
  struct Case {
    int32_t dx, dy;
    int x, y;
  } cases[] = {
      {0, 0, 0, 0}, {32767, 65535, 499, 499}, {65535, 32768, 999, 250}, {6554, 13107, 100, 99}};
  for (const auto& c : cases) {
    sendInputs({mouse(c.dx, c.dy, 0x8001)});
    EXPECT_EQ(pointer(), (std::pair<int, int>{c.x, c.y})) << c.dx << "," << c.dy;
  }
}

TEST_F(XServer, PointerPositionIsWhereAnotherClientPutThePointer) {
  for (const auto& [x, y] : {std::pair{0, 0}, std::pair{123, 321}, std::pair{999, 499}}) {
    runOut("xdotool", {"mousemove", std::to_string(x), std::to_string(y)});
    ASSERT_EQ(pointer(), (std::pair{x, y}));
    EXPECT_EQ(pointerPosition(), (std::optional<std::pair<int, int>>{{x, y}}));
  }
  // And where an absolute move put it.
  sendInputs({mouse(32768, 13107, 0x8001)});
  EXPECT_EQ(pointerPosition(), (std::optional<std::pair<int, int>>{{500, 99}}));
}

TEST_F(XServer, ClicksAndTypedTextReachAWindow) {
  // xev prints the events its window receives; with no window manager the window sits at
  // 0,0 and keyboard focus follows the pointer.
  auto r = startProcess(
      ProcessLaunch{"xev",
                    {"-geometry", "400x300+0+0", "-event", "button", "-event", "keyboard"},
                    true,
                    false,
                    true});
  ASSERT_TRUE(r.child) << r.error;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sendInputs({mouse(6553, 6553, 0x8001)});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  sendInputs({mouse(0, 0, 0x0008), mouse(0, 0, 0x0010)});  // right click
  // "a", then U+00E9 and U+1F600 as UTF-16 code units, then Return.
  sendInputs({key(65, 0, 0), key(65, 0, 2), key(0, 0xE9, 4), key(0, 0xE9, 6), key(0, 0xD83D, 4),
              key(0, 0xD83D, 6), key(0, 0xDE00, 4), key(0, 0xDE00, 6), key(13, 0, 0),
              key(13, 0, 2)});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r.child->kill();
  const std::string out = readAll(*r.child);
  r.child->wait();
  EXPECT_NE(out.find("ButtonPress event"), std::string::npos) << out;
  EXPECT_NE(out.find("button 3,"), std::string::npos) << out;
  std::vector<std::string> keysyms;
  std::regex rx("KeyPress event.*\\n.*\\n.*keysym 0x[0-9a-f]+, ([A-Za-z0-9_]+)\\)");
  for (std::sregex_iterator it(out.begin(), out.end(), rx), end; it != end; ++it)
    keysyms.push_back((*it)[1]);
  EXPECT_EQ(keysyms, (std::vector<std::string>{"a", "eacute", "U0001F600", "Return"})) << out;
}

TEST_F(XServer, AbsoluteMovesFollowAScreenSizeChange) {
  sendInputs({mouse(32768, 32768, 0x8001)});
  EXPECT_EQ(pointer(), (std::pair<int, int>{500, 250}));
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  auto resize = [&](int w, int h) {
    XRRScreenResources* res = XRRGetScreenResources(d, root);
    for (int i = 0; i < res->ncrtc; ++i)
      XRRSetCrtcConfig(d, res, res->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
    XRRFreeScreenResources(res);
    XRRSetScreenSize(d, root, w, h, w / 4, h / 4);
    XSync(d, False);
  };
  resize(600, 400);
  sendInputs({mouse(32768, 32768, 0x8001)});
  EXPECT_EQ(pointer(), (std::pair<int, int>{300, 200}));
  sendInputs({mouse(65535, 65535, 0x8001)});
  EXPECT_EQ(pointer(), (std::pair<int, int>{599, 399}));
  resize(1000, 500);
  sendInputs({mouse(65535, 0, 0x8001)});
  EXPECT_EQ(pointer(), (std::pair<int, int>{999, 0}));
  XCloseDisplay(d);
}

TEST_F(XServer, MonitorsOfTheScreenAndTheirChanges) {
  // No monitor set by a client: the server's own one over its one output.
  DesktopLayout l = desktopLayout();
  EXPECT_EQ(l.w, 1000);
  EXPECT_EQ(l.h, 500);
  ASSERT_EQ(l.monitors.size(), 1u);
  EXPECT_EQ(l.monitors[0].x, 0);
  EXPECT_EQ(l.monitors[0].w, 1000);
  EXPECT_EQ(l.monitors[0].h, 500);

  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  auto watch = watchLayout([&] {
    std::lock_guard g(mu);
    ++changes;
    cv.notify_all();
  });
  ASSERT_NE(watch, nullptr);
  auto waitChange = [&] {
    std::unique_lock g(mu);
    const int seen = changes;
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return changes > seen; });
  };

  // Two monitors side by side, the right one primary; they live as long as this client.
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  auto setMonitor = [&](const char* name, int x, int w, bool primary) {
    XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
    m->name = XInternAtom(d, name, False);
    m->primary = primary;
    m->x = x;
    m->y = 0;
    m->width = w;
    m->height = 500;
    m->mwidth = w / 4;
    m->mheight = 125;
    XRRSetMonitor(d, root, m);
    XRRFreeMonitors(m);
    XSync(d, False);
  };
  setMonitor("LEFT", 0, 400, false);
  setMonitor("RIGHT", 400, 600, true);
  ASSERT_TRUE(waitChange());
  l = desktopLayout();
  std::vector<std::string> names;
  for (const auto& m : l.monitors) names.push_back(m.name);
  auto find = [&](const std::string& n) -> const MonitorInfo* {
    for (const auto& m : l.monitors)
      if (m.name == n) return &m;
    return nullptr;
  };
  const MonitorInfo* left = find("LEFT");
  const MonitorInfo* right = find("RIGHT");
  ASSERT_TRUE(left && right) << ::testing::PrintToString(names);
  EXPECT_EQ(left->x, 0);
  EXPECT_EQ(left->w, 400);
  EXPECT_FALSE(left->primary);
  EXPECT_EQ(right->x, 400);
  EXPECT_EQ(right->w, 600);
  EXPECT_EQ(right->h, 500);
  EXPECT_TRUE(right->primary);

  XRRDeleteMonitor(d, root, XInternAtom(d, "RIGHT", False));
  XSync(d, False);
  ASSERT_TRUE(waitChange());
  l = desktopLayout();
  EXPECT_EQ(find("RIGHT"), nullptr);
  EXPECT_NE(find("LEFT"), nullptr);
  XRRDeleteMonitor(d, root, XInternAtom(d, "LEFT", False));
  XCloseDisplay(d);
  watch.reset();  // stops: no call after this
  const int after = changes;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(changes, after);
}

// Symbols a window receives, as code points, read by a client of its own (the way an
// application sees the typing).
class KeyReader {
 public:
  KeyReader() {
    dpy_ = XOpenDisplay(nullptr);
    if (!dpy_) return;
    const int screen = DefaultScreen(dpy_);
    win_ = XCreateSimpleWindow(dpy_, RootWindow(dpy_, screen), 0, 0,
                               static_cast<unsigned>(DisplayWidth(dpy_, screen)),
                               static_cast<unsigned>(DisplayHeight(dpy_, screen)), 0, 0, 0);
    XSelectInput(dpy_, win_, KeyPressMask | StructureNotifyMask);
    XMapWindow(dpy_, win_);
    for (;;) {
      XEvent e;
      XNextEvent(dpy_, &e);
      if (e.type == MapNotify) break;
    }
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    XSync(dpy_, False);
    thread_ = std::thread([this] { loop(); });
  }
  ~KeyReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (dpy_) XCloseDisplay(dpy_);
  }
  std::vector<uint32_t> text() {
    std::lock_guard l(mu_);
    return got_;
  }
  bool ok() const { return dpy_ != nullptr; }

 private:
  void loop() {
    while (!stop_) {
      while (XPending(dpy_) > 0) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
        if (e.type != KeyPress) continue;
        const KeySym sym = XLookupKeysym(&e.xkey, 0);
        uint32_t cp = 0;
        if (sym >= 0x01000000 && sym <= 0x0110FFFF) cp = static_cast<uint32_t>(sym - 0x01000000);
        if (sym >= 0x20 && sym < 0x100) cp = static_cast<uint32_t>(sym);
        std::lock_guard l(mu_);
        got_.push_back(cp);
      }
      // Wake as soon as the next event is in, as an application waiting for input does: a
      // reader that looks a key up late may find it mapped to the next run's symbol.
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, 5);
    }
  }
  Display* dpy_ = nullptr;
  Window win_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<uint32_t> got_;
};

TEST_F(XServer, MessageWithMoreSymbolsThanSpareKeysArrivesIntact) {
  KeyReader reader;
  ASSERT_TRUE(reader.ok());
  // 400 distinct ideographs (more than there are keycodes at all), some twice, and ASCII.
  std::vector<uint32_t> want;
  for (uint32_t k = 0; k < 400; ++k) want.push_back(0x4E00 + k * 7);
  for (uint32_t k = 0; k < 50; ++k) want.push_back(0x4E00 + k * 7);
  for (uint32_t c : {'h', 'i', '!'}) want.push_back(c);
  std::vector<rawInput> recs;
  for (uint32_t cp : want) {
    recs.push_back(key(0, static_cast<uint16_t>(cp), 4));
    recs.push_back(key(0, static_cast<uint16_t>(cp), 6));
  }
  sendInputs(recs);
  std::vector<uint32_t> got;
  for (int i = 0; i < 200 && got.size() < want.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    got = reader.text();
  }
  ASSERT_EQ(got.size(), want.size());
  size_t wrong = 0;
  std::string diff;
  for (size_t k = 0; k < want.size(); ++k)
    if (got[k] != want[k]) {
      ++wrong;
      if (diff.size() < 400)
        diff +=
            std::to_string(k) + ":" + std::to_string(got[k]) + "/" + std::to_string(want[k]) + " ";
    }
  EXPECT_EQ(wrong, 0u) << diff;
}

TEST_F(XServer, ErrorHandlerSurvivesAToolkitErrorTrap) {
  EXPECT_EXIT(
      {
        prepareDesktop();  // as start-up does on the main thread, before the tray
        // A toolkit's error trap: it installs its own handler and later restores the one
        // it found. Meanwhile the first injection happens on another thread.
        auto trap = [](Display*, XErrorEvent*) { return 0; };
        auto found = XSetErrorHandler(trap);
        std::thread([] { sendInputs({mouse(0, 0, 0x8001)}); }).join();
        XSetErrorHandler(found);
        // An X error now must not end the process.
        Display* d = XOpenDisplay(nullptr);
        if (!d) std::_Exit(3);
        XFreePixmap(d, 0x1234567);
        XSync(d, False);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
