// A core with an agent online, for fuzz targets that drive it with outside frames.
#pragma once

#include <memory>
#include <string>

#include "core.h"
#include "state.h"

namespace hub_fuzz {

class NullLink : public hub::Link {
 public:
  void send(std::string text) override { bytes += text.size(); }
  void close(uint16_t) override {}
  size_t bytes = 0;
};

class StillTime : public hub::Time {
 public:
  hub::TimePoint now() const override { return t; }
  int64_t unixSeconds() const override { return 1735689600; }
  hub::TimePoint t{std::chrono::hours(1000)};
};

struct World {
  StillTime time;
  hub::MemoryDirectory dir{time};
  hub::MemoryLimiter limiter{time};
  std::unique_ptr<hub::Core> core;
  std::shared_ptr<NullLink> agentLink = std::make_shared<NullLink>();
  hub::Core::Id agent = 0;
  World() {
    hub::Core::Options o;
    o.ice.stun = {"stun:s.example:3478"};
    o.ice.turn = {"turn:s.example:3478"};
    o.ice.turnSecret = "secret";
    o.appURL = "https://h.example/remote/app";
    core = std::make_unique<hub::Core>(hub::Core::Deps{time, dir, limiter, nullptr}, o);
    agent = core->agentOpened("AAAAAAAAAAAAAAAAAAAAAA", agentLink);
    core->agentText(
        agent,
        R"({"t":"code","hash":"8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92"})");
  }
};

// Splits fuzz input into frames at 0xFF bytes.
template <class F>
void frames(const uint8_t* data, size_t size, F&& f) {
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == 0xFF) {
      f(std::string_view(reinterpret_cast<const char*>(data) + start, i - start));
      start = i + 1;
    }
  }
}

}  // namespace hub_fuzz
