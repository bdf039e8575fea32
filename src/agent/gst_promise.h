// Waiting for a GStreamer promise from a thread of the agent's own.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

namespace tovi {

// Waits for a webrtcbin promise from an agent thread, at most `limit`.
// Returns the reply (owned by the promise) or null; err says why.
class PromiseWait {
 public:
  PromiseWait() : st_(std::make_shared<State>()) {
    auto* hold = new std::shared_ptr<State>(st_);
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer d) {
          auto& s = **static_cast<std::shared_ptr<State>*>(d);
          {
            std::lock_guard l(s.mu);
            s.done = true;
          }
          s.cv.notify_all();
        },
        hold, [](gpointer d) { delete static_cast<std::shared_ptr<State>*>(d); });
  }
  ~PromiseWait() { gst_promise_unref(promise_); }
  PromiseWait(const PromiseWait&) = delete;
  PromiseWait& operator=(const PromiseWait&) = delete;

  GstPromise* get() const { return promise_; }

  // True once replied without an error; reply() then holds the answer (may be null).
  bool wait(std::chrono::milliseconds limit, std::string& err) {
    {
      std::unique_lock l(st_->mu);
      if (!st_->cv.wait_for(l, limit, [&] { return st_->done; })) {
        l.unlock();
        gst_promise_interrupt(promise_);
        err = "timed out";
        return false;
      }
    }
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) {
      err = "interrupted";
      return false;
    }
    const GstStructure* r = gst_promise_get_reply(promise_);
    if (r && gst_structure_has_field(r, "error")) {
      GError* e = nullptr;
      gst_structure_get(r, "error", G_TYPE_ERROR, &e, nullptr);
      err = e && e->message ? e->message : "failed";
      if (e) g_error_free(e);
      return false;
    }
    return true;
  }
  const GstStructure* reply() const { return gst_promise_get_reply(promise_); }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> st_;
  GstPromise* promise_;
};

}  // namespace tovi
