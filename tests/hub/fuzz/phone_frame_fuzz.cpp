// Phone frames (split at 0xFF) into a core with one agent online and a live pairing hash.
#include <cstddef>
#include <cstdint>

#include "fuzz_links.h"
#include "proto.h"

namespace {

struct PhoneFrames {
  hub_fuzz::World w;
  std::shared_ptr<hub_fuzz::NullLink> link;

  // Each input is a new phone on the world as built: every window of the last input has
  // passed, its counts are gone, the pairing hash is live again and the agent was just heard.
  void run(const uint8_t* data, size_t size) {
    w.time.t += hub_fuzz::kPastEveryWindow;
    w.limiter.purge();
    w.dir.claimCode(hub_fuzz::kPc, hub_fuzz::kHash, w.time.t + w.core->limits().codeLifetime);
    w.core->agentText(w.agent, R"({"t":"ping"})");
    link = std::make_shared<hub_fuzz::NullLink>();
    const hub::Core::Id phone = w.core->phoneOpened(hub_fuzz::address("198.51.100.1"), link);
    hub_fuzz::frames(data, size, [&](std::string_view f) {
      // The core parses what it takes; what it leaves unread (too big, or after the phone was
      // refused) is parsed here.
      if (f.size() > w.core->limits().phoneFrameMax || w.core->phoneCount() == 0)
        (void)hub::parsePhoneMsg(f);
      w.core->phoneText(phone, f);
      w.time.t += std::chrono::seconds(1);
    });
    w.core->tick();
    w.core->phoneClosed(phone);
  }
  // The agent goes when an input's frames took it past the silence limit.
  bool intact() const { return w.core->agentCount() == 1 && w.time.t < hub_fuzz::kTimeLimit; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hub_fuzz::reused<PhoneFrames>().run(data, size);
  return 0;
}
