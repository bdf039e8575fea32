// The ICE server list the hub hands out.
#include "ice_servers.h"

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace tovi {

// One task waiting in get(); room for one answer.
struct IceServers::Waiter {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> text;
  void put(const std::string& t) {
    {
      std::lock_guard l(m);
      if (text) return;  // room for one value only
      text = t;
    }
    cv.notify_all();
  }
};

IceServers::IceServers(const Clock& clock, std::chrono::milliseconds wait,
                       std::chrono::milliseconds cacheTTL, std::string fallbackStun)
    : clock_(clock), wait_(wait), cacheTTL_(cacheTTL), fallbackStun_(std::move(fallbackStun)) {}

std::string IceServers::get(const std::function<void()>& ask) {
  auto q = std::make_shared<Waiter>();
  {
    std::lock_guard l(mu_);
    if (!text_.empty() && clock_.now() - at_ < cacheTTL_) return text_;
    waiting_.push_back(q);
  }
  ask();
  std::optional<std::string> got;
  {
    std::unique_lock l(q->m);
    if (q->cv.wait_for(l, wait_, [&] { return q->text.has_value(); })) got = q->text;
  }
  if (got) {
    std::lock_guard l(mu_);
    text_ = *got;
    at_ = clock_.now();
    return *got;
  }
  return nlohmann::json::array({{{"urls", {"stun:" + fallbackStun_}}}}).dump();
}

void IceServers::deliver(const std::string& servers) {
  std::vector<std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard l(mu_);
    waiting.swap(waiting_);
  }
  for (auto& q : waiting) q->put(servers);
}

}  // namespace tovi
