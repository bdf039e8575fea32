// Tray icon and menu: the OS-free logic over a tray facility.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovi {

class Hub;

// What any system tray offers. Implemented per OS in the platform layer; a fake in tests.
class TrayFacility {
 public:
  virtual ~TrayFacility() = default;
  // Runs the message loop on the calling thread until quit(); calls onReady once,
  // on a task of its own, after the icon exists. Returns when the loop ends.
  virtual void run(std::function<void()> onReady, std::function<void()> onExit) = 0;
  virtual void setIcon(std::string_view ico) = 0;
  virtual void setTooltip(const std::string& text) = 0;
  // Appends an item and returns its id; its clicks go to the click handler.
  virtual int addItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void disable(int item) = 0;
  virtual void addSeparator() = 0;
  virtual void setTitle(int item, const std::string& title) = 0;
  virtual void setLeftClick(std::function<void()> cb) = 0;
  // Called with the item id of every click (on the tray's thread).
  virtual void setClickHandler(std::function<void(int item)> cb) = 0;
  // Removes the icon and runs the exit callback once.
  virtual void quit() = 0;
};

struct TrayDeps {
  Hub& hub;
  std::function<int()> activeCount;
  std::function<void()> stopVideo;
  std::function<std::string()> panelURL;
  std::function<void(const std::string&)> openURL;
  std::function<void(int)> exitProcess;
};

class Tray {
 public:
  Tray(TrayFacility& facility, TrayDeps deps);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Runs the facility on this thread with onReady; returns when its loop ends.
  void run();
  void onReady();
  void refreshStatus();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovi
