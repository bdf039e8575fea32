// A single thread that runs jobs one after another.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tovi {

// A single thread running posted jobs in order, and jobs due at a time.
class Worker {
 public:
  using Job = std::function<void()>;
  Worker() : thread_([this] { run(); }) {}
  ~Worker() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void post(Job j) {
    {
      std::lock_guard l(mu_);
      now_.push_back(std::move(j));
    }
    cv_.notify_all();
  }
  void postAt(std::chrono::steady_clock::time_point at, Job j) {
    {
      std::lock_guard l(mu_);
      timed_.emplace(at, std::move(j));
    }
    cv_.notify_all();
  }

 private:
  void run() {
    std::unique_lock l(mu_);
    for (;;) {
      if (stop_) return;
      Job j;
      if (!now_.empty()) {
        j = std::move(now_.front());
        now_.pop_front();
      } else if (!timed_.empty() && timed_.begin()->first <= std::chrono::steady_clock::now()) {
        j = std::move(timed_.begin()->second);
        timed_.erase(timed_.begin());
      } else if (!timed_.empty()) {
        cv_.wait_until(l, timed_.begin()->first);
        continue;
      } else {
        cv_.wait(l);
        continue;
      }
      l.unlock();
      j();
      j = nullptr;  // captured objects die here, outside the lock
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> now_;
  std::multimap<std::chrono::steady_clock::time_point, Job> timed_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace tovi
