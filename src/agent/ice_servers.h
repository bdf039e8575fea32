// The ICE server list the hub hands out: asked for once, cached, shared by every task that
// waits for it, with a STUN fallback when the hub stays silent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/clock.h"

namespace tovi {

class IceServers {
 public:
  // wait: how long get() waits for the hub's answer; cacheTTL: how long an answer serves;
  // fallbackStun: host:port of the STUN server used when no answer comes.
  IceServers(const Clock& clock, std::chrono::milliseconds wait, std::chrono::milliseconds cacheTTL,
             std::string fallbackStun);

  // The list as raw JSON text: the cached answer while it is fresh; else ask() is called (it
  // sends the request) and the answer waited for. With no answer in time, the fallback
  // [{"urls":["stun:<fallbackStun>"]}], not cached.
  std::string get(const std::function<void()>& ask);

  // The hub's answer (its "servers" as JSON text): every get() that waits receives it.
  // With none waiting it is dropped.
  void deliver(const std::string& servers);

 private:
  struct Waiter;
  const Clock& clock_;
  const std::chrono::milliseconds wait_, cacheTTL_;
  const std::string fallbackStun_;
  std::mutex mu_;  // waiting_, text_, at_
  std::vector<std::shared_ptr<Waiter>> waiting_;
  std::string text_;
  Clock::time_point at_{};
};

}  // namespace tovi
