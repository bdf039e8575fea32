// A core with an agent online, for fuzz targets that drive it with outside frames.
//
// Each target builds its world once per process and runs input after input on it: building
// one runs far more code than a short input does, and libFuzzer's own work for an input
// grows with the code that input ran (a world built for each input held the targets to a few
// hundred inputs a second). Before each input a target puts back what the last one may have
// changed (time moved on past every window, the rate-limit counts dropped, the pairing hash
// claimed again, fresh links), so every input meets the world as built; a world the last input
// changed past that (an agent or phone dropped) is built anew.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core.h"
#include "proto.h"
#include "state.h"

namespace hub_fuzz {

class NullLink : public hub::Link {
 public:
  void send(std::string text) override {
    ++sends;
    bytes += text.size();
  }
  void close(uint16_t) override { ++closes; }
  size_t sends = 0, bytes = 0, closes = 0;
};

class StillTime : public hub::Time {
 public:
  hub::TimePoint now() const override { return t; }
  int64_t unixSeconds() const override { return 1735689600; }
  hub::TimePoint t{std::chrono::hours(1000)};
};

inline constexpr const char* kPc = "AAAAAAAAAAAAAAAAAAAAAA";
// The SHA-256 of the pairing code "123456".
inline constexpr const char* kHash =
    "8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92";

// Longer than every window, lifetime and wait of the core's limits (the longest, that of the
// TURN credentials, is an hour): after it nothing an earlier input counted or claimed is in
// force. Checked whenever a world is built.
inline constexpr hub::Duration kPastEveryWindow = std::chrono::hours(2);
inline void checkPastEveryWindow(const hub::Limits& L) {
  for (hub::Duration d : {L.pairWindow, L.openPcWindow, L.helloGap, L.helloPcWindow, L.statusWindow,
                          L.iceWindow, L.helloWait, L.codeLifetime, L.silentDrop, L.agentQuiet})
    if (d >= kPastEveryWindow) std::abort();
}
// Time only moves on; a world whose clock came this far is built anew (before the clock's
// range ends, at 2.5 million hours).
inline constexpr hub::TimePoint kTimeLimit{std::chrono::hours(2000000)};

inline hub::Ip address(const char* text) {
  return *hub::parseIp(text);
}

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
    checkPastEveryWindow(core->limits());
    agent = core->agentOpened(kPc, agentLink);
    core->agentText(agent, std::string(R"({"t":"code","hash":")") + kHash + "\"}");
  }
};

// The world of type W for the next input (W::run takes the input): the one kept from the
// last input when W::intact says it is still as built, else a new one.
template <class W>
W& reused() {
  static std::unique_ptr<W> w;
  if (!w || !w->intact()) {
    w.reset();
    w = std::make_unique<W>();
  }
  return *w;
}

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
