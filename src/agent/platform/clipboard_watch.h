// What both clipboard facilities keep apart from their OS: the watcher (and whether a call
// to it runs), and the texts that wait for the facility's own thread to put them on the
// clipboard.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tovi {

class ClipboardWatch {
 public:
  using OnText = std::function<void(std::string text, size_t size)>;
  struct Pending {
    std::string text;
    std::promise<bool> done;
  };
  // Texts that may wait for the facility's thread; one more is refused.
  static constexpr size_t kMaxPending = 4;

  void set(size_t maxBytes, OnText fn);
  // No more calls; returns once a running one ended, unless called from the facility's
  // thread (from inside that call).
  void clear(std::thread::id facilityThread);
  bool active();
  size_t limit();
  // Calls the watcher with text, or with "" and the size when over its limit; nothing when
  // none watches.
  void deliver(std::string text, size_t size);
  // A text to set; nothing when kMaxPending already wait.
  std::optional<std::future<bool>> queue(std::string text);
  std::deque<Pending> take();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  OnText fn_;
  size_t maxBytes_ = 0;
  bool calling_ = false;
  std::deque<Pending> pending_;
};

}  // namespace tovi
