// The monitors a phone chooses from: default choice, switching, the list message, layout
// changes and the bounds on what the system reports.
#include "monitors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "log.h"

namespace tovi {
namespace {

using json = nlohmann::json;

// Drives Monitors with a made-up desktop layout: one callback returns the layout, another records
// the capture areas that are announced. A test edits the layout and calls refresh, or picks an
// index with choose, then compares the current index, the announced areas and the JSON list. The
// last test also passes in a layout watch whose callback it can call itself. The tests refresh
// before they choose, so that the layout has been read by then.
DesktopLayout twoSideBySide(bool rightPrimary = false) {
  return {{{"L", 0, 0, 1920, 1080, !rightPrimary}, {"R", 1920, 0, 1920, 1080, rightPrimary}},
          0,
          0,
          3840,
          1080};
}

// The callbacks hold a pointer to the fixture and use layout and told, so those two are declared
// before mon and outlive it.
struct Fixture {
  DesktopLayout layout;
  std::vector<ScreenArea> told;
  Monitors mon{[this](const ScreenArea& a) { told.push_back(a); }, [this] { return layout; }};
};

struct LogLines {
  std::vector<std::string> lines;
  // The sink points at this object, so the destructor has to take it out again before lines is
  // gone.
  LogLines() {
    setLogSink([this](const std::string& l) { lines.push_back(l); });
  }
  ~LogLines() { setLogSink(nullptr); }
};

TEST(Monitors, ThePrimaryIsCapturedFirst) {
  struct Case {
    const char* what;
    DesktopLayout layout;
    int want;
    ScreenArea area;
  } cases[] = {
      {"marked primary on the right", twoSideBySide(true), 1, {1, 1920, 0, 1920, 1080}},
      {"marked primary on the left", twoSideBySide(false), 0, {0, 0, 0, 1920, 1080}},
      {"none marked: the one at the origin",
       {{{"R", 1920, 0, 1920, 1080, false}, {"L", 0, 0, 1920, 1080, false}}, 0, 0, 3840, 1080},
       1,
       {1, 0, 0, 1920, 1080}},
      {"none marked, none at the origin: the first",
       {{{"A", 10, 0, 800, 600, false}, {"B", 810, 0, 800, 600, false}}, 0, 0, 1610, 600},
       0,
       {0, 10, 0, 800, 600}},
      {"one monitor over the whole screen: the whole screen",
       {{{"screen", 0, 0, 1280, 720, true}}, 0, 0, 1280, 720},
       0,
       {}},
      {"no display", {}, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.layout = c.layout;
    EXPECT_EQ(f.mon.refresh(), !c.layout.monitors.empty() || c.layout.w != 0);
    EXPECT_EQ(f.mon.current(), c.want);
    // A monitor that fills the whole desktop is captured as the default ScreenArea, not by its own
    // size.
    EXPECT_EQ(f.mon.captureArea(), c.area);
    if (!c.layout.monitors.empty()) {
      ASSERT_FALSE(f.told.empty());
      EXPECT_EQ(f.told.back(), c.area);
    }
  }
}

TEST(Monitors, ChoosingSwitchesCaptureAndPointer) {
  Fixture f;
  f.layout = twoSideBySide();
  f.mon.refresh();
  // Drops what the first refresh announced, so that only the effect of choose is counted.
  f.told.clear();
  EXPECT_TRUE(f.mon.choose(1));
  ASSERT_EQ(f.told.size(), 1u);
  EXPECT_EQ(f.told[0], (ScreenArea{1, 1920, 0, 1920, 1080}));
  const PointerArea p = f.mon.pointerArea();
  EXPECT_EQ(p.x, 1920);
  EXPECT_EQ(p.w, 1920);
  EXPECT_EQ(p.deskW, 3840);
  EXPECT_EQ(p.deskH, 1080);
  EXPECT_EQ(json::parse(f.mon.listMessage())["current"], 1);
}

TEST(Monitors, AnUnknownIndexChangesNothingAndIsLoggedOnce) {
  LogLines log;
  Fixture f;
  f.layout = twoSideBySide();
  f.mon.refresh();
  f.told.clear();
  // 2 is the first index past the end. 1 << 40 has only zeros in its low 32 bits, so cutting it to
  // 32 bits would turn it into the valid index 0.
  for (int64_t i : {int64_t{2}, int64_t{-1}, int64_t{1} << 40, int64_t{16}}) {
    EXPECT_FALSE(f.mon.choose(i));
  }
  EXPECT_TRUE(f.told.empty());
  EXPECT_EQ(f.mon.current(), 0);
  // Four refusals leave one line, and it names the first index tried.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("monitor: no monitor 2"), std::string::npos) << log.lines[0];
}

TEST(Monitors, ListMessage) {
  Fixture f;
  f.layout = twoSideBySide(true);
  f.mon.refresh();
  const std::string text = f.mon.listMessage();
  // Members in ascending order of their names.
  EXPECT_EQ(text,
            R"({"current":1,"list":[{"h":1080,"i":0,"name":"L","primary":false,"w":1920,"x":0,)"
            R"("y":0},{"h":1080,"i":1,"name":"R","primary":true,"w":1920,"x":1920,"y":0}],)"
            R"("t":"monitors"})");
}

TEST(Monitors, LayoutChangesKeepTheChoiceByNameOrFallBackToThePrimary) {
  Fixture f;
  f.layout = twoSideBySide();
  f.mon.refresh();
  f.mon.choose(1);  // R
  // A third monitor comes in front of R: R stays chosen under its new index.
  f.layout.monitors.insert(f.layout.monitors.begin(), {"T", 0, -768, 1024, 768, false});
  // T lies above the others, from -768 to 0, so the desktop starts at -768 and is 768 + 1080 =
  // 1848 high.
  f.layout.y = -768;
  f.layout.h = 1848;
  f.told.clear();
  EXPECT_TRUE(f.mon.refresh());
  EXPECT_EQ(f.mon.current(), 2);
  // R's rectangle is the same, but the index in its area went from 1 to 2, and that alone is
  // announced.
  ASSERT_EQ(f.told.size(), 1u);
  EXPECT_EQ(f.told[0], (ScreenArea{2, 1920, 0, 1920, 1080}));
  // Nothing changed: no news.
  f.told.clear();
  EXPECT_FALSE(f.mon.refresh());
  EXPECT_TRUE(f.told.empty());
  // R unplugged while captured: back to the primary, L.
  f.layout = twoSideBySide();
  f.layout.monitors.pop_back();
  f.layout.w = 1920;
  EXPECT_TRUE(f.mon.refresh());
  EXPECT_EQ(f.mon.current(), 0);
  ASSERT_FALSE(f.told.empty());
  EXPECT_EQ(f.told.back(), ScreenArea{});  // L is now the whole desktop
  // A monitor that moves is a change of the list too.
  f.layout = twoSideBySide();
  f.mon.refresh();
  f.layout.monitors[1].x = 2000;
  EXPECT_TRUE(f.mon.refresh());
}

TEST(Monitors, WhatTheSystemReportsIsBounded) {
  Fixture f;
  for (int i = 0; i < 40; ++i)
    f.layout.monitors.push_back({"M" + std::to_string(i), i * 100, 0, 100, 100, i == 0});
  // A long name with a two-byte character across the cut, and one with a byte that is not UTF-8.
  f.layout.monitors[1].name = std::string(63, 'a') + "\xC3\xA9" + "tail";
  f.layout.monitors[2].name = "bad\xFF";
  f.layout.w = 4000;
  f.layout.h = 100;
  f.mon.refresh();
  const json m = json::parse(f.mon.listMessage());
  ASSERT_EQ(m["list"].size(), kMaxMonitors);
  // Keeping one byte of the two-byte character would break the UTF-8, so the whole character goes
  // and 63 letters remain.
  EXPECT_EQ(m["list"][1]["name"], std::string(63, 'a'));
  // The stray byte becomes U+FFFD, written here as its three UTF-8 bytes, so the message still
  // parses as JSON.
  EXPECT_EQ(m["list"][2]["name"], "bad\xEF\xBF\xBD");
  // Choosing has the same bound as the list: of the 40 reported, index kMaxMonitors is refused and
  // the one before it is the last valid one.
  EXPECT_FALSE(f.mon.choose(static_cast<int64_t>(kMaxMonitors)));
  EXPECT_TRUE(f.mon.choose(static_cast<int64_t>(kMaxMonitors) - 1));
}

// A watch that the test fires by hand.
struct HandWatch : LayoutWatch {
  // Moves the callback into the test's variable; calling that variable later plays the part of a
  // change seen by the system.
  explicit HandWatch(std::function<void()> cb, std::function<void()>& out) { out = std::move(cb); }
};

TEST(Monitors, AWatchedChangeOfTheListReachesTheListener) {
  DesktopLayout layout = twoSideBySide();
  std::vector<ScreenArea> told;
  std::function<void()> fire;
  Monitors mon([&](const ScreenArea& a) { told.push_back(a); }, [&] { return layout; },
               [&](std::function<void()> cb) -> std::unique_ptr<LayoutWatch> {
                 return std::make_unique<HandWatch>(std::move(cb), fire);
               });
  mon.refresh();
  mon.choose(1);
  int heard = 0;
  mon.setListener([&] { ++heard; });
  mon.watch();
  ASSERT_TRUE(fire);
  fire();  // nothing changed
  EXPECT_EQ(heard, 0);
  layout.monitors.pop_back();  // the captured one goes
  // L alone now fills the desktop, which is why the last announced area below is the default one.
  layout.w = 1920;
  fire();
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(mon.current(), 0);
  EXPECT_EQ(told.back(), ScreenArea{});
}

}  // namespace
}  // namespace tovi
