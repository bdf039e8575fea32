// The tray's menu logic over a fake tray facility and a real hub link with an injected
// clock: the menu it builds, the status table, the pairing line, the menu loop's clicks
// and quit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "fake_clock.h"
#include "hub.h"
#include "keys.h"
#include "pairing.h"
#include "tray.h"
#include "wait_until.h"

using namespace tovi;
using namespace std::chrono_literals;
using tovi_test::FakeClock;
using tovi_test::waitUntil;

namespace tovi::assets {
std::string_view trayIco();
}

namespace {

class NullConn : public HubConn {
 public:
  std::string writeText(const std::string&) override { return ""; }
};

// A tray facility that records what the menu looks like and lets the test click.
class FakeTray : public TrayFacility {
 public:
  struct Item {
    std::string title, tooltip;
    bool separator = false, disabled = false, visible = true;
  };

  std::string run(std::function<void()> onReady, std::function<void()> onExit) override {
    {
      std::lock_guard l(m_);
      if (!noTray_.empty()) return noTray_;
    }
    std::thread ready(std::move(onReady));  // "on a task of its own"
    ready.join();
    std::unique_lock l(m_);
    cv_.wait(l, [&] { return quit_; });
    l.unlock();
    onExit();
    return "";
  }
  // run() makes no tray and returns why at once, as a desktop without a display does.
  void makeNoTray(std::string why) {
    std::lock_guard l(m_);
    noTray_ = std::move(why);
  }
  void setIcon(std::string_view ico) override {
    std::lock_guard l(m_);
    icon_ = std::string(ico);
    ops_.push_back("icon");
  }
  void setTooltip(const std::string& text) override {
    std::lock_guard l(m_);
    tooltip_ = text;
    ops_.push_back("tooltip " + text);
  }
  int addItem(const std::string& title, const std::string& tooltip) override {
    std::lock_guard l(m_);
    items_.push_back({title, tooltip});
    ops_.push_back("item " + title);
    return static_cast<int>(items_.size()) - 1;
  }
  void disable(int item) override {
    std::lock_guard l(m_);
    items_.at(static_cast<size_t>(item)).disabled = true;
  }
  void addSeparator() override {
    std::lock_guard l(m_);
    Item sep;
    sep.separator = true;
    items_.push_back(sep);
    ops_.push_back("separator");
  }
  void setTitle(int item, const std::string& title) override {
    std::lock_guard l(m_);
    items_.at(static_cast<size_t>(item)).title = title;
    ++titleSets_;
  }
  void setVisible(int item, bool visible) override {
    std::lock_guard l(m_);
    items_.at(static_cast<size_t>(item)).visible = visible;
  }
  void notify(const std::string& title, const std::string& text) override {
    std::lock_guard l(m_);
    notes_.push_back(title + " | " + text);
  }
  void setLeftClick(std::function<void()> cb) override {
    std::lock_guard l(m_);
    left_ = std::move(cb);
  }
  void setClickHandler(std::function<void(int)> cb) override {
    std::lock_guard l(m_);
    click_ = std::move(cb);
  }
  void quit() override {
    std::lock_guard l(m_);
    quit_ = true;
    ops_.push_back("quit");
    cv_.notify_all();
  }

  // What a user does: a click on the item with this title, or a left click on the icon.
  void click(const std::string& title) {
    std::function<void(int)> cb;
    int id = -1;
    {
      std::lock_guard l(m_);
      cb = click_;
      for (size_t i = 0; i < items_.size(); ++i)
        if (items_[i].title == title && !items_[i].disabled && items_[i].visible)
          id = static_cast<int>(i);
    }
    ASSERT_GE(id, 0) << "no enabled item " << title;
    ASSERT_TRUE(cb);
    cb(id);
  }
  void leftClick() {
    std::function<void()> cb;
    {
      std::lock_guard l(m_);
      cb = left_;
    }
    ASSERT_TRUE(cb);
    cb();
  }

  std::vector<Item> items() {
    std::lock_guard l(m_);
    return items_;
  }
  std::vector<std::string> notes() {
    std::lock_guard l(m_);
    return notes_;
  }
  std::string title(size_t i) {
    std::lock_guard l(m_);
    return i < items_.size() ? items_[i].title : "";
  }
  std::string tooltip() {
    std::lock_guard l(m_);
    return tooltip_;
  }
  std::string icon() {
    std::lock_guard l(m_);
    return icon_;
  }
  std::vector<std::string> ops() {
    std::lock_guard l(m_);
    return ops_;
  }
  int titleSets() {
    std::lock_guard l(m_);
    return titleSets_;
  }
  bool quitCalled() {
    std::lock_guard l(m_);
    return quit_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Item> items_;
  std::vector<std::string> ops_, notes_;
  std::string tooltip_, icon_;
  std::function<void()> left_;
  std::function<void(int)> click_;
  bool quit_ = false;
  int titleSets_ = 0;
  std::string noTray_;
};

constexpr size_t kOpenPos = 0, kPairPos = 1, kAllowPos = 2, kStatusPos = 3;

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tray_menu_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir_);
    cfg_ = std::make_unique<ConfigStore>(dir_.string());
    ASSERT_EQ(cfg_->loadConfig(), "");
    hub_ = std::make_unique<Hub>(*cfg_, HubOptions{}, clock_);
  }
  void TearDown() override {
    if (runner_.joinable()) {
      fac_.quit();
      runner_.join();
    }
    tray_.reset();
    hub_.reset();
    std::filesystem::remove_all(dir_);
  }

  TrayDeps deps() {
    TrayDeps d{*hub_,
               [this] { return sessions_.load(); },
               [this] { record("stop video"); },
               [this] { return panel_; },
               [this](const std::string& url) {
                 record("open " + url);
                 std::unique_lock l(m_);
                 cv_.wait(l, [&] { return !holdOpen_; });
               },
               [this](int status) {
                 record("exit " + std::to_string(status) +
                        (fac_.quitCalled() ? " after the icon went" : ""));
               }};
    return d;
  }

  // Runs the tray as the main thread would, and waits until the menu exists.
  void start(std::chrono::milliseconds every = 1h) {
    TrayOptions o;
    o.refreshEvery = every;
    tray_ = std::make_unique<Tray>(fac_, deps(), o);
    runner_ = std::thread([this] {
      tray_->run();
      ranOut_ = true;
    });
    ASSERT_TRUE(waitUntil([&] { return fac_.items().size() == 6; }));
    ASSERT_TRUE(waitUntil([&] { return fac_.title(kStatusPos) != "Starting\u2026"; }));
  }

  void record(std::string s) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(s));
  }
  std::vector<std::string> calls() {
    std::lock_guard l(m_);
    return calls_;
  }
  void holdOpen(bool h) {
    std::lock_guard l(m_);
    holdOpen_ = h;
    cv_.notify_all();
  }

  // The menu loop takes a click only while it waits for one; a click that finds it busy
  // is dropped. Clicks until the expected effect shows, leaving time for each to land.
  void clickUntil(const std::string& title, const std::function<bool()>& effect) {
    for (int i = 0; i < 50 && !effect(); ++i) {
      fac_.click(title);
      if (waitUntil(effect, 200ms)) return;
    }
    ASSERT_TRUE(effect()) << "no effect of a click on " << title;
  }

  std::filesystem::path dir_;
  std::unique_ptr<ConfigStore> cfg_;
  FakeClock clock_;
  std::unique_ptr<Hub> hub_;
  FakeTray fac_;
  std::unique_ptr<Tray> tray_;
  std::thread runner_;
  std::atomic<bool> ranOut_{false};
  std::atomic<int> sessions_{0};
  std::string panel_ = "http://127.0.0.1:47800/tok/";

  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool holdOpen_ = false;
};

TEST_F(TrayTest, BuildsTheMenuInOrderAndShowsTheFirstStatusAtOnce) {
  start();
  const auto items = fac_.items();
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[0].title, "Open Tovi Remote");
  EXPECT_EQ(items[0].tooltip, "Show the panel");
  EXPECT_EQ(items[1].title, "Pair a phone\u2026");
  EXPECT_EQ(items[1].tooltip, "Make a pairing code");
  // The item of a phone's request, hidden until one waits.
  EXPECT_FALSE(items[kAllowPos].visible);
  EXPECT_EQ(items[kAllowPos].tooltip, "Show the phone's request");
  EXPECT_EQ(items[3].tooltip, "");
  EXPECT_TRUE(items[3].disabled);
  EXPECT_TRUE(items[4].separator);
  EXPECT_EQ(items[5].title, "Quit Tovi Remote");
  EXPECT_EQ(items[5].tooltip, "Stop until next sign-in");
  for (size_t i : {0u, 1u, 2u, 5u}) EXPECT_FALSE(items[i].disabled) << i;
  for (size_t i : {0u, 1u, 3u, 4u, 5u}) EXPECT_TRUE(items[i].visible) << i;

  // Icon, then the plain tooltip, then the items; the first refresh follows.
  const auto ops = fac_.ops();
  ASSERT_GE(ops.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(ops.begin(), ops.begin() + 8),
            (std::vector<std::string>{
                "icon", "tooltip Tovi Remote", "item Open Tovi Remote", "item Pair a phone\u2026",
                "item Allow \u2026", "item Starting\u2026", "separator", "item Quit Tovi Remote"}));
  EXPECT_TRUE(fac_.notes().empty());
  EXPECT_EQ(fac_.icon(), std::string(assets::trayIco()));

  // The hub is not connected and no phone has a session.
  EXPECT_EQ(items[kStatusPos].title, "Offline \u00b7 reconnecting");
  EXPECT_EQ(fac_.tooltip(), "Tovi Remote \u00b7 offline");
}

// Without a tray the agent runs on: run hands back the reason for the caller to log,
// and nothing of the menu or of quitting (the video stopped, the process ended) happens.
TEST_F(TrayTest, AFacilityThatMakesNoTrayIsReportedAndTheAgentIsNotEnded) {
  fac_.makeNoTray("cannot load images: Unrecognized image file format");
  tray_ = std::make_unique<Tray>(fac_, deps(), TrayOptions{});
  EXPECT_EQ(tray_->run(), "cannot load images: Unrecognized image file format");
  hub_->NewCode();  // a change the tray would show, had it installed its callback
  hub_->attach(std::make_shared<NullConn>());
  EXPECT_EQ(calls(), std::vector<std::string>{});
  EXPECT_EQ(fac_.ops(), std::vector<std::string>{});
  EXPECT_TRUE(fac_.items().empty());
  EXPECT_FALSE(fac_.quitCalled());
}

TEST_F(TrayTest, StatusFollowsSessionsAndTheHubThroughNotificationsAlone) {
  start();  // the loop's timer does not tick within this test
  struct Case {
    int sessions;
    bool online;
    const char* title;
    const char* tooltip;
  };
  const Case cases[] = {
      {0, true, "Ready \u00b7 waiting for your phone", "Tovi Remote \u00b7 ready"},
      {1, true, "Phone connected", "Tovi Remote \u00b7 phone connected"},
      {1, false, "Phone connected", "Tovi Remote \u00b7 phone connected"},
      {2, true, "Phone connected", "Tovi Remote \u00b7 phone connected"},
      {0, false, "Offline \u00b7 reconnecting", "Tovi Remote \u00b7 offline"},
      {0, true, "Ready \u00b7 waiting for your phone", "Tovi Remote \u00b7 ready"},
  };
  bool online = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    sessions_ = c.sessions;
    if (c.online != online) {
      // Connecting and losing the hub notify by themselves.
      if (c.online)
        hub_->attach(std::make_shared<NullConn>());
      else
        hub_->detach();
      online = c.online;
    } else {
      hub_->changed();  // what a session task does when it records or closes a session
    }
    EXPECT_EQ(fac_.title(kStatusPos), c.title);
    EXPECT_EQ(fac_.tooltip(), c.tooltip);
  }
}

TEST_F(TrayTest, CodeShowsAtOnceAndGoesWithinATickOfExpiryWithoutNotification) {
  start(20ms);
  auto [code, exp] = hub_->NewCode();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(fac_.title(kPairPos), "Pairing code: " + code.substr(0, 3) + " " + code.substr(3));

  clock_.advance(10min - 1s);
  const int sets = fac_.titleSets();
  ASSERT_TRUE(waitUntil([&] { return fac_.titleSets() > sets + 4; }));  // several ticks
  EXPECT_EQ(fac_.title(kPairPos), "Pairing code: " + code.substr(0, 3) + " " + code.substr(3));

  clock_.advance(1s);  // expiry is not notified; the timer finds it
  EXPECT_TRUE(waitUntil([&] { return fac_.title(kPairPos) == "Pair a phone\u2026"; }, 2s));
}

TEST_F(TrayTest, WithoutTheTimerAnExpiredCodeStaysShown) {
  // The same expiry with a loop that does not tick: only the timer brings the change.
  start();
  auto code = hub_->NewCode().first;
  clock_.advance(11min);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fac_.title(kPairPos), "Pairing code: " + code.substr(0, 3) + " " + code.substr(3));
  tray_->refreshStatus();
  EXPECT_EQ(fac_.title(kPairPos), "Pair a phone\u2026");
}

TEST_F(TrayTest, PairingItemKeepsAValidCodeAndMakesOneOtherwise) {
  start();
  const auto [code, exp] = hub_->NewCode();
  const std::string opened = "open " + panel_;  // without "#new"
  clickUntil("Pairing code: " + code.substr(0, 3) + " " + code.substr(3),
             [&] { return calls().size() == 1; });
  EXPECT_EQ(calls(), std::vector<std::string>{opened});
  EXPECT_EQ(hub_->Code(), std::make_pair(code, exp));

  // Expired: a new code with a fresh lifetime, shown at once, then the panel.
  clock_.advance(10min);
  tray_->refreshStatus();
  ASSERT_EQ(fac_.title(kPairPos), "Pair a phone\u2026");
  clickUntil("Pair a phone\u2026", [&] { return calls().size() == 2; });
  EXPECT_EQ(calls().back(), opened);
  const auto [code2, exp2] = hub_->Code();
  ASSERT_EQ(code2.size(), 6u);
  EXPECT_EQ(exp2 - clock_.now(), 10min);
  EXPECT_EQ(fac_.title(kPairPos), "Pairing code: " + code2.substr(0, 3) + " " + code2.substr(3));
}

TEST_F(TrayTest, OpenItemAndLeftClickOpenThePanel) {
  start();
  clickUntil("Open Tovi Remote", [&] { return calls().size() == 1; });
  fac_.leftClick();
  EXPECT_EQ(calls(), (std::vector<std::string>{"open " + panel_, "open " + panel_}));
  EXPECT_EQ(hub_->Code().first, "");  // opening makes no code
}

TEST_F(TrayTest, NothingIsOpenedWithoutAPanel) {
  panel_ = "";
  start();
  fac_.leftClick();
  // The pairing item still makes its code; there is just no page to open.
  clickUntil("Pair a phone\u2026", [&] { return !hub_->Code().first.empty(); });
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(calls().empty()) << calls().front();
}

TEST_F(TrayTest, ClicksWhileTheLoopIsBusyAreDropped) {
  start();
  holdOpen(true);
  clickUntil("Open Tovi Remote", [&] { return calls().size() == 1; });
  // The loop is inside the open action: these find it busy.
  fac_.click("Pair a phone\u2026");
  fac_.click("Quit Tovi Remote");
  holdOpen(false);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(hub_->Code().first, "");
  EXPECT_FALSE(fac_.quitCalled());
  // The loop waits again afterwards.
  clickUntil("Open Tovi Remote", [&] { return calls().size() == 2; });
}

// A phone's "pair" and "pairnonce" through the hub link, as the hub delivers them.
void askToPair(Hub& hub, const std::string& sid, const std::string& name) {
  const std::string np = pairRandom(kPairNonceBytes);
  const nlohmann::json pair{{"t", "pair"},
                            {"code", hub.Code().first},
                            {"pub", pubB64(generateKey())},
                            {"name", name},
                            {"commit", b64Encode(sha256Raw(np))}};
  hub.handle(nlohmann::json{{"t", "from"}, {"sid", sid}, {"m", pair}}.dump());
  hub.handle(nlohmann::json{
      {"t", "from"}, {"sid", sid}, {"m", {{"t", "pairnonce"}, {"nonce", b64Encode(np)}}}}
                 .dump());
}

TEST_F(TrayTest, AWaitingRequestShowsItsItemAndOneNotification) {
  start();  // no timer ticks: the hub's notifications alone
  hub_->attach(std::make_shared<NullConn>());
  // A code made from the tray: its request brings the panel up (main's request callback).
  clickUntil("Pair a phone\u2026", [&] { return !hub_->Code().first.empty(); });
  askToPair(*hub_, "s1", "Ana's Pixel");
  const auto req = hub_->Request();
  ASSERT_TRUE(req);
  EXPECT_EQ(req->codeFrom, CodeFrom::tray);
  auto item = fac_.items()[kAllowPos];
  EXPECT_TRUE(item.visible);
  EXPECT_EQ(item.title, "Allow Ana's Pixel\u2026");
  ASSERT_EQ(fac_.notes().size(), 1u);
  EXPECT_EQ(fac_.notes()[0],
            "Tovi Remote | Allow \u201cAna's Pixel\u201d to see and control this "
            "PC? Check number " +
                req->check);
  // Later refreshes announce the same request no more.
  tray_->refreshStatus();
  hub_->changed();
  EXPECT_EQ(fac_.notes().size(), 1u);
  // Its item opens the panel, where the request is answered.
  ASSERT_TRUE(waitUntil([&] { return calls().size() == 1; }));  // the pairing item's opening
  clickUntil("Allow Ana's Pixel\u2026", [&] { return calls().size() == 2; });
  EXPECT_EQ(calls(), (std::vector<std::string>{"open " + panel_, "open " + panel_}));
  EXPECT_TRUE(hub_->Request());  // the click answers nothing by itself
  // Refused in the panel: the item goes at once.
  ASSERT_TRUE(hub_->Refuse(req->id));
  EXPECT_FALSE(fac_.items()[kAllowPos].visible);
  // The next request is announced again, its name cut to 40 characters and one line.
  hub_->NewCode();
  askToPair(*hub_, "s2", "\u00e9" + std::string(45, 'x') + "\n");
  ASSERT_TRUE(hub_->Request());
  EXPECT_EQ(fac_.items()[kAllowPos].title, "Allow \u00e9" + std::string(39, 'x') + "\u2026\u2026");
  EXPECT_EQ(fac_.notes().size(), 2u);
  // A request whose time is up goes from the menu within a tick of the timer.
  clock_.advance(2min + 1ms);
  tray_->refreshStatus();
  EXPECT_FALSE(fac_.items()[kAllowPos].visible);
}

TEST_F(TrayTest, QuitStopsTheVideoRemovesTheIconAndExitsZero) {
  sessions_ = 1;
  start();
  clickUntil("Quit Tovi Remote", [&] { return fac_.quitCalled(); });
  ASSERT_TRUE(waitUntil([&] { return ranOut_.load(); }));
  runner_.join();
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop video", "exit 0 after the icon went"}));
}

}  // namespace
