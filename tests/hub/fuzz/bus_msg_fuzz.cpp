// Messages from other instances (split at 0xFF; an empty frame is a message of the agent)
// into a core of several instances with one agent online, a live pairing hash and a phone
// bound to an agent elsewhere.
#include <cstddef>
#include <cstdint>

#include "fuzz_links.h"
#include "proto.h"

namespace {

class NullBus : public hub::Bus {
 public:
  void send(const std::string&, std::string msg, std::function<void(bool)> done) override {
    ++sends;
    bytes += msg.size();
    done(true);
  }
  size_t sends = 0, bytes = 0;
};
// Every pc is held by instance "b".
class ElsewhereDirectory : public hub::MemoryDirectory {
 public:
  using MemoryDirectory::MemoryDirectory;
  void locate(const std::vector<std::string>& pcs,
              std::function<void(std::vector<std::string>)> done) override {
    done(std::vector<std::string>(pcs.size(), "b"));
  }
};

struct BusMessages {
  hub_fuzz::StillTime time;
  ElsewhereDirectory dir{time};
  hub::MemoryLimiter limiter{time};
  NullBus bus;
  std::unique_ptr<hub::Core> core;
  std::shared_ptr<hub_fuzz::NullLink> agentLink = std::make_shared<hub_fuzz::NullLink>();
  hub::Core::Id agent = 0;
  hub::Core::Id phone = 0;
  std::shared_ptr<hub_fuzz::NullLink> phoneLink = std::make_shared<hub_fuzz::NullLink>();

  BusMessages() {
    hub::Core::Options o;
    o.sidPrefix = "a";
    core = std::make_unique<hub::Core>(hub::Core::Deps{time, dir, limiter, nullptr, &bus}, o);
    hub_fuzz::checkPastEveryWindow(core->limits());
    phone = core->phoneOpened(hub_fuzz::address("198.51.100.1"), phoneLink);
    core->phoneText(phone, R"({"t":"open","pc":"BBBBBBBBBBBBBBBBBBBBBB"})");
    // Its hello: a phone that says none is closed soon after it was bound.
    core->phoneText(phone, R"({"t":"to","m":{"t":"hello"}})");
  }
  // Each input meets a new connection of the agent (the last input's ended with it, and with
  // it the other instances' phones it heard of) with its pairing hash, and the phone just
  // heard, once every window of the last input has passed.
  void run(const uint8_t* data, size_t size) {
    time.t += hub_fuzz::kPastEveryWindow;
    agent = core->agentOpened(hub_fuzz::kPc, agentLink);
    dir.claimCode(hub_fuzz::kPc, hub_fuzz::kHash, time.t + core->limits().codeLifetime);
    core->phoneText(phone, R"({"t":"ping"})");
    hub_fuzz::frames(data, size, [&](std::string_view f) {
      // An empty frame is the agent's message to a phone of instance "b", as one the other
      // instances' messages may have named.
      if (f.empty()) {
        core->agentText(agent, R"({"t":"to","sid":"bAAAAAAAAAAAAAAAAAAAAAA","m":{"t":"x"}})");
      } else {
        core->busMessage(f);
      }
      time.t += std::chrono::seconds(3);
    });
    core->tick();
    core->agentClosed(agent);
  }
  // The phone goes when a message says its agent is gone, or when an input's messages took
  // it past the silence limit.
  bool intact() const { return core->phoneCount() == 1 && time.t < hub_fuzz::kTimeLimit; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hub_fuzz::reused<BusMessages>().run(data, size);
  return 0;
}
