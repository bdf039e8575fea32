// The tray over the real notification icon under Wine (docked into trayer by the runner):
// the icon and its menu, a left click, Quit from the menu, and an orderly end when the
// system asks the program to close.
#include "win_test_util.h"
// windows.h first.
#include <shellapi.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "tray.h"

namespace tovi {
namespace {

using namespace std::chrono_literals;
using tovi_test::waitUntil;

constexpr UINT kMsgNotify = WM_APP + 1;  // what the icon sends its window

struct FindWindowOf {
  DWORD pid;
  HWND found = nullptr;
};

// The tray's hidden window in a process.
HWND trayWindowOf(DWORD pid) {
  FindWindowOf f{pid};
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        auto* want = reinterpret_cast<FindWindowOf*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(h, &owner);
        wchar_t cls[64] = {};
        GetClassNameW(h, cls, 64);
        if (owner == want->pid && std::wstring(cls) == L"ToviRemoteTrayWindow") {
          want->found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&f));
  return f.found;
}

bool iconPresent(HWND hwnd) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = hwnd;
  nid.uID = 1;
  nid.uFlags = NIF_TIP;
  return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

class WinTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    facility = makeTrayFacility();
    ASSERT_TRUE(facility);
    TrayHub hub;
    hub.code = [] { return std::pair{std::string("123456"), Clock::time_point::max()}; };
    hub.newCode = [] {};
    hub.online = [] { return true; };
    hub.request = [this]() -> std::optional<TrayRequest> {
      std::lock_guard l(mu);
      return pending;
    };
    // Installed once the menu is complete.
    hub.setOnChange = [this](std::function<void()> cb) {
      if (cb) menuReady = true;
    };
    hub.now = [] { return realClock().now(); };
    tray = std::make_unique<Tray>(
        *facility, TrayDeps{hub, [] { return 0; }, [this] { record("video stopped"); },
                            [] { return std::string("http://127.0.0.1:5/panel/"); },
                            [this](const std::string& u) { record("open " + u); },
                            [this](int code) { record("exit " + std::to_string(code)); }});
    runner = std::thread([this] {
      tray->run();
      ran = true;
    });
    ASSERT_TRUE(waitUntil([&] { return (hwnd = trayWindowOf(GetCurrentProcessId())) != nullptr; }));
    ASSERT_TRUE(waitUntil([&] { return iconPresent(hwnd); })) << "no notification icon";
    ASSERT_TRUE(waitUntil([&] { return menuReady.load(); })) << "the menu was not built";
  }
  void TearDown() override {
    if (!ran) PostMessageW(hwnd, WM_CLOSE, 0, 0);
    if (runner.joinable()) runner.join();
    tray.reset();
  }
  void record(std::string s) {
    std::lock_guard l(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> callsSoFar() {
    std::lock_guard l(mu);
    return calls;
  }
  bool saw(const std::string& s) {
    for (const auto& c : callsSoFar())
      if (c == s) return true;
    return false;
  }

  std::unique_ptr<TrayFacility> facility;
  std::unique_ptr<Tray> tray;
  std::thread runner;
  std::atomic<bool> ran{false};
  std::atomic<bool> menuReady{false};
  HWND hwnd = nullptr;
  std::mutex mu;
  std::vector<std::string> calls;
  std::optional<TrayRequest> pending;  // the phone waiting to be allowed
};

// The open popup menu, found by its window class.
HMENU openMenu(HWND& menuWindow) {
  menuWindow = FindWindowW(L"#32768", nullptr);
  if (menuWindow == nullptr || !IsWindowVisible(menuWindow)) return nullptr;
  return reinterpret_cast<HMENU>(SendMessageW(menuWindow, 0x01E1 /*MN_GETHMENU*/, 0, 0));
}

std::wstring itemText(HMENU m, int pos) {
  wchar_t buf[128] = {};
  GetMenuStringW(m, static_cast<UINT>(pos), buf, 128, MF_BYPOSITION);
  return buf;
}

TEST_F(WinTrayTest, RightClickShowsTheMenuAndQuitEndsInOrder) {
  // The status line follows the hub at once; the code shows in two groups.
  PostMessageW(hwnd, kMsgNotify, 1, WM_RBUTTONUP);
  HWND menuWindow = nullptr;
  HMENU menu = nullptr;
  ASSERT_TRUE(waitUntil([&] { return (menu = openMenu(menuWindow)) != nullptr; }))
      << "no menu on a right click";
  ASSERT_EQ(GetMenuItemCount(menu), 5);
  EXPECT_EQ(itemText(menu, 0), L"Open Tovi Remote");
  EXPECT_EQ(itemText(menu, 1), L"Pairing code: 123 456");
  EXPECT_EQ(itemText(menu, 2), L"Ready \u00b7 waiting for your phone");
  EXPECT_EQ(GetMenuState(menu, 2, MF_BYPOSITION) & MF_GRAYED, static_cast<UINT>(MF_GRAYED));
  EXPECT_NE(GetMenuState(menu, 3, MF_BYPOSITION) & MF_SEPARATOR, 0u);
  EXPECT_EQ(itemText(menu, 4), L"Quit Tovi Remote");

  // Up from no selection is the last item: Quit.
  PostMessageW(menuWindow, WM_KEYDOWN, VK_UP, 0);
  PostMessageW(menuWindow, WM_KEYDOWN, VK_RETURN, 0);
  ASSERT_TRUE(waitUntil([&] { return saw("exit 0"); }));
  EXPECT_EQ(callsSoFar(), (std::vector<std::string>{"video stopped", "exit 0"}));
  EXPECT_FALSE(iconPresent(hwnd)) << "the icon is gone";
  ASSERT_TRUE(waitUntil([&] { return ran.load(); }));
}

// Right-clicks the icon and returns the menu's item texts, then closes the menu.
std::vector<std::wstring> menuTexts(HWND hwnd) {
  PostMessageW(hwnd, kMsgNotify, 1, WM_RBUTTONUP);
  HWND menuWindow = nullptr;
  HMENU menu = nullptr;
  if (!waitUntil([&] { return (menu = openMenu(menuWindow)) != nullptr; })) return {};
  std::vector<std::wstring> out;
  for (int i = 0; i < GetMenuItemCount(menu); ++i) out.push_back(itemText(menu, i));
  PostMessageW(menuWindow, WM_KEYDOWN, VK_ESCAPE, 0);
  waitUntil([&] { return openMenu(menuWindow) == nullptr; });
  return out;
}

TEST_F(WinTrayTest, APairingRequestShowsItsItemAndTheBalloonOpensThePanel) {
  {
    std::lock_guard l(mu);
    pending = TrayRequest{"r1", "Pixel & co", "123 456"};
  }
  tray->refreshStatus();  // what the hub's change notification does
  const auto texts = menuTexts(hwnd);
  ASSERT_EQ(texts.size(), 6u);
  EXPECT_EQ(texts[2], L"Allow Pixel && co\u2026");  // "&&" shows one ampersand
  EXPECT_EQ(texts[3], L"Ready \u00b7 waiting for your phone");
  // A click on the notification balloon opens the panel, as a left click on the icon does.
  PostMessageW(hwnd, kMsgNotify, 1, NIN_BALLOONUSERCLICK);
  ASSERT_TRUE(waitUntil([&] { return saw("open http://127.0.0.1:5/panel/"); }));
  EXPECT_TRUE(iconPresent(hwnd));
  // Answered: the item goes from the menu.
  {
    std::lock_guard l(mu);
    pending.reset();
  }
  tray->refreshStatus();
  const auto after = menuTexts(hwnd);
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[2], L"Ready \u00b7 waiting for your phone");
}

TEST_F(WinTrayTest, LeftClickOpensThePanelWithoutAMenu) {
  PostMessageW(hwnd, kMsgNotify, 1, WM_LBUTTONUP);
  ASSERT_TRUE(waitUntil([&] { return saw("open http://127.0.0.1:5/panel/"); }));
  HWND menuWindow = nullptr;
  EXPECT_EQ(openMenu(menuWindow), nullptr);
  EXPECT_TRUE(iconPresent(hwnd));
}

// The system's requests to end (a task manager's close, the end of the session) end the
// agent as Quit does: the video stops, the icon goes, status 0, from its own process.
struct EndCase {
  const char* name;
  std::vector<UINT> messages;
};

class WinTrayEndTest : public ::testing::TestWithParam<EndCase> {};

INSTANTIATE_TEST_SUITE_P(Requests, WinTrayEndTest,
                         ::testing::Values(EndCase{"WM_CLOSE", {WM_CLOSE}},
                                           EndCase{"ENDSESSION",
                                                   {WM_QUERYENDSESSION, WM_ENDSESSION}}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_P(WinTrayEndTest, EndsLikeQuitWithStatusZero) {
  const auto dir = tovi_test::freshFolder(std::string("_") + GetParam().name);
  const auto marks = dir / "marks.txt";
  ProcessLaunch launch;
  launch.path = tovi_test::besideTests("win_helper.exe");
  launch.args = {"tray", textOf(marks)};
  auto r = startProcess(launch);
  ASSERT_TRUE(r.child) << r.error;
  HWND other = nullptr;
  DWORD pid = 0;
  ASSERT_TRUE(waitUntil([&] {
    EnumWindows(
        [](HWND h, LPARAM lp) -> BOOL {
          wchar_t cls[64] = {};
          GetClassNameW(h, cls, 64);
          DWORD owner = 0;
          GetWindowThreadProcessId(h, &owner);
          if (owner != GetCurrentProcessId() && std::wstring(cls) == L"ToviRemoteTrayWindow") {
            *reinterpret_cast<HWND*>(lp) = h;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&other));
    return other != nullptr && iconPresent(other);
  })) << "the helper's icon did not appear";
  GetWindowThreadProcessId(other, &pid);
  for (UINT m : GetParam().messages) {
    DWORD_PTR result = 0;
    SendMessageTimeoutW(other, m, m == WM_ENDSESSION ? TRUE : 0,
                        m == WM_CLOSE ? 0 : ENDSESSION_CLOSEAPP, SMTO_ABORTIFHUNG, 5000, &result);
    if (m == WM_QUERYENDSESSION) {
      EXPECT_EQ(result, static_cast<DWORD_PTR>(TRUE));
    }
  }
  const int status = r.child->wait();
  std::ifstream in(marks);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"video stopped", "exit 0"}));
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(iconPresent(other));
}

}  // namespace
}  // namespace tovi
