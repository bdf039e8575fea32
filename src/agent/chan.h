// A small bounded queue: put waits while full, take waits while empty.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tovi {

// One mutex guards the queue, and two condition variables keep the waiters apart: producers sleep
// on notFull_, consumers on notEmpty_. Values leave in the order they entered. With a capacity of
// 0, put would wait forever and tryPut would return false.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}

  void put(T v) {
    std::unique_lock l(mu_);
    notFull_.wait(l, [&] { return q_.size() < cap_; });
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
  }
  // Puts without waiting; false when full.
  bool tryPut(T v) {
    std::lock_guard l(mu_);
    if (q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }
  T take() {
    std::unique_lock l(mu_);
    notEmpty_.wait(l, [&] { return !q_.empty(); });
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  template <class Rep, class Period>
  std::optional<T> takeFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock l(mu_);
    // The predicate is tested again after a wake-up, so a spurious one does not end the wait;
    // nullopt means the queue was still empty when d ran out.
    if (!notEmpty_.wait_for(l, d, [&] { return !q_.empty(); })) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  size_t size() const {
    std::lock_guard l(mu_);
    return q_.size();
  }

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> q_;
};

}  // namespace tovi
