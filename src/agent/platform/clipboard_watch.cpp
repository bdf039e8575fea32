#include "clipboard_watch.h"

namespace tovi {

void ClipboardWatch::set(size_t maxBytes, OnText fn) {
  std::lock_guard l(mu_);
  maxBytes_ = maxBytes;
  fn_ = std::move(fn);
}

void ClipboardWatch::clear(std::thread::id facilityThread) {
  std::unique_lock l(mu_);
  fn_ = nullptr;
  if (std::this_thread::get_id() != facilityThread) idle_.wait(l, [&] { return !calling_; });
}

bool ClipboardWatch::active() {
  std::lock_guard l(mu_);
  return fn_ != nullptr;
}

size_t ClipboardWatch::limit() {
  std::lock_guard l(mu_);
  return maxBytes_;
}

void ClipboardWatch::deliver(std::string text, size_t size) {
  OnText fn;
  {
    std::lock_guard l(mu_);
    fn = fn_;
    if (!fn) return;
    calling_ = true;
    if (size > maxBytes_) text.clear();
  }
  fn(std::move(text), size);
  {
    std::lock_guard l(mu_);
    calling_ = false;
  }
  idle_.notify_all();
}

std::optional<std::future<bool>> ClipboardWatch::queue(std::string text) {
  std::lock_guard l(mu_);
  if (pending_.size() >= kMaxPending) return std::nullopt;
  pending_.push_back({std::move(text), {}});
  return pending_.back().done.get_future();
}

std::deque<ClipboardWatch::Pending> ClipboardWatch::take() {
  std::lock_guard l(mu_);
  std::deque<Pending> out;
  out.swap(pending_);
  return out;
}

}  // namespace tovi
