// Tray icon and menu: the OS-free logic over a tray facility.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "platform.h"

namespace tovi {

class Hub;

// A phone that asks to pair and waits for the user.
struct TrayRequest {
  std::string id, name, check;
};

// The part of the hub link the tray reads: the pairing code, the pairing request, the online
// flag and the change callback. Built from the real Hub; tests may replace single operations.
struct TrayHub {
  std::function<std::pair<std::string, Clock::time_point>()> code;
  std::function<void()> newCode;  // a code made from the tray
  std::function<std::optional<TrayRequest>()> request;
  std::function<bool()> online;
  std::function<void(std::function<void()>)> setOnChange;
  std::function<Clock::time_point()> now;

  TrayHub() = default;
  TrayHub(Hub& hub);  // NOLINT(google-explicit-constructor): TrayDeps{hub, ...}
};

struct TrayDeps {
  TrayHub hub;
  std::function<int()> activeCount;
  std::function<void()> stopVideo;
  std::function<std::string()> panelURL;
  std::function<void(const std::string&)> openURL;
  std::function<void(int)> exitProcess;
};

struct TrayOptions {
  std::chrono::milliseconds refreshEvery{5000};  // the menu loop's timer
};

// Exact menu texts.
namespace traytext {
inline constexpr const char* kOpen = "Open Tovi Remote";
inline constexpr const char* kOpenTip = "Show the panel";
inline constexpr const char* kPair = "Pair a phone\u2026";
inline constexpr const char* kPairTip = "Make a pairing code";
inline constexpr const char* kAllowTip = "Show the phone's request";
inline constexpr const char* kStarting = "Starting\u2026";
inline constexpr const char* kQuit = "Quit Tovi Remote";
inline constexpr const char* kQuitTip = "Stop until next sign-in";
inline constexpr const char* kTooltip = "Tovi Remote";
}  // namespace traytext

class Tray {
 public:
  Tray(TrayFacility& facility, TrayDeps deps, TrayOptions opts = {});
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the facility on this thread with onReady; returns "" when its loop ends, or at
  // once why the facility could make no tray (the menu is then never built).
  std::string run();
  // Builds the menu, installs refreshStatus as the hub's change callback, refreshes
  // once and starts the menu loop. Does nothing after the first call.
  void onReady();
  void refreshStatus();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovi
