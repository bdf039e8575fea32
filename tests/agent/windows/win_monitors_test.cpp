// The monitor list and the layout-change notice of the Windows layer, under Wine (one
// monitor, the X display's), and "move" over a monitor's rectangle of the virtual desktop.
#include <atomic>
#include <cstdlib>

#include "input.h"
#include "monitors.h"
#include "win_test_util.h"

namespace tovi {
namespace {

using tovi_test::waitUntil;

TEST(WinMonitors, TheListHasOnePrimaryAtTheOriginInsideTheVirtualScreen) {
  const DesktopLayout l = desktopLayout();
  ASSERT_FALSE(l.monitors.empty());
  int primaries = 0;
  for (const auto& m : l.monitors) {
    SCOPED_TRACE(m.name);
    EXPECT_EQ(m.name.rfind("\\\\.\\DISPLAY", 0), 0u);
    EXPECT_GT(m.w, 0);
    EXPECT_GT(m.h, 0);
    EXPECT_GE(m.x, l.x);
    EXPECT_GE(m.y, l.y);
    EXPECT_LE(m.x + m.w, l.x + l.w);
    EXPECT_LE(m.y + m.h, l.y + l.h);
    if (m.primary) {
      ++primaries;
      EXPECT_EQ(m.x, 0);
      EXPECT_EQ(m.y, 0);
      EXPECT_EQ(std::pair(m.w, m.h), screenSize());
    }
  }
  EXPECT_EQ(primaries, 1);
  // The agent's own list: the primary chosen, and a lone monitor captured as the whole screen.
  Monitors mon(nullptr);
  EXPECT_TRUE(mon.refresh());
  EXPECT_TRUE(l.monitors[static_cast<size_t>(mon.current())].primary);
  if (l.monitors.size() == 1) {
    EXPECT_EQ(mon.captureArea(), ScreenArea{});
  }
}

TEST(WinMonitors, DisplayChangeBroadcastsReachTheWatch) {
  std::atomic<int> changes{0};
  auto watch = watchLayout([&] { ++changes; });
  ASSERT_NE(watch, nullptr);
  // The watch's window exists once a broadcast reaches it; a message-only window never would.
  DWORD_PTR result = 0;
  ASSERT_TRUE(waitUntil([&] {
    SendMessageTimeoutW(HWND_BROADCAST, WM_DISPLAYCHANGE, 32, MAKELPARAM(1280, 800),
                        SMTO_ABORTIFHUNG, 500, &result);
    return changes.load() > 0;
  }));
  watch.reset();
  const int after = changes.load();
  SendMessageTimeoutW(HWND_BROADCAST, WM_DISPLAYCHANGE, 32, MAKELPARAM(1280, 800), SMTO_ABORTIFHUNG,
                      500, &result);
  EXPECT_EQ(changes.load(), after);
  // A second watch after the first (the window class is registered already) works too.
  auto again = watchLayout([&] { ++changes; });
  ASSERT_TRUE(waitUntil([&] {
    SendMessageTimeoutW(HWND_BROADCAST, WM_DISPLAYCHANGE, 32, MAKELPARAM(1280, 800),
                        SMTO_ABORTIFHUNG, 500, &result);
    return changes.load() > after;
  }));
}

TEST(WinMonitors, MovesOverAMonitorRectangleLandOnItsCorners) {
  const DesktopLayout l = desktopLayout();
  ASSERT_FALSE(l.monitors.empty());
  const MonitorInfo& m = l.monitors[0];
  const PointerArea area{m.x, m.y, m.w, m.h, l.x, l.y, l.w, l.h};
  struct Case {
    double x, y;
    int wantX, wantY;
  } cases[] = {{0, 0, m.x, m.y}, {1, 1, m.x + m.w - 1, m.y + m.h - 1}, {0, 1, m.x, m.y + m.h - 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    InputContext ctx;
    ctx.area = area;
    handleInput(
        R"({"t":"move","x":)" + std::to_string(c.x) + R"(,"y":)" + std::to_string(c.y) + "}", ctx);
    POINT p{};
    EXPECT_TRUE(waitUntil([&] {
      GetCursorPos(&p);
      return std::abs(p.x - c.wantX) <= 1 && std::abs(p.y - c.wantY) <= 1;
    })) << "pointer at "
        << p.x << "," << p.y << ", expected " << c.wantX << "," << c.wantY;
  }
}

}  // namespace
}  // namespace tovi
