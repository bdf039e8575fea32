// Agent frames (split at 0xFF) into a core with two phones bound to that agent.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "fuzz_links.h"
#include "proto.h"

namespace {

struct AgentFrames {
  hub_fuzz::World w;
  std::shared_ptr<hub_fuzz::NullLink> l1 = std::make_shared<hub_fuzz::NullLink>();
  std::shared_ptr<hub_fuzz::NullLink> l2 = std::make_shared<hub_fuzz::NullLink>();
  // The input names the phones' sids as "S1" and "S2".
  std::pair<std::string, std::string> names[2];

  AgentFrames() {
    const hub::Core::Id p1 = w.core->phoneOpened(hub_fuzz::address("198.51.100.1"), l1);
    const hub::Core::Id p2 = w.core->phoneOpened(hub_fuzz::address("198.51.100.2"), l2);
    w.core->phoneText(p1, std::string(R"({"t":"open","pc":")") + hub_fuzz::kPc + "\"}");
    w.core->phoneText(p2, std::string(R"({"t":"open","pair":")") + hub_fuzz::kHash + "\"}");
    names[0] = {"S1", w.core->sidOf(p1)};
    names[1] = {"S2", w.core->sidOf(p2)};
  }
  // Agent frames count only the TURN credentials asked for: every input finds that count
  // gone, its window over.
  void run(const uint8_t* data, size_t size) {
    w.time.t += hub_fuzz::kPastEveryWindow;
    w.limiter.purge();
    hub_fuzz::frames(data, size, [&](std::string_view f) {
      std::string text(f);
      for (const auto& [from, to] : names) {
        // Past each replacement: a random sid may itself hold "S1" or "S2".
        for (size_t at = text.find(from); at != std::string::npos;
             at = text.find(from, at + to.size()))
          text.replace(at, 2, to);
      }
      // The core parses what it takes; what it leaves unread (too big, or after a frame too
      // big ended the agent) is parsed here.
      if (text.size() > w.core->limits().agentFrameMax || w.core->agentCount() == 0)
        (void)hub::parseAgentMsg(text);
      w.core->agentText(w.agent, text);
    });
  }
  // What else an agent's frames change, no later frame reads (the pairing hash it claims or
  // drops is looked up by phones only, the times are read by the liveness tick), unless a
  // frame too big ends the agent and its phones.
  bool intact() const {
    return w.core->agentCount() == 1 && w.core->phoneCount() == 2 &&
           w.time.t < hub_fuzz::kTimeLimit;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hub_fuzz::reused<AgentFrames>().run(data, size);
  return 0;
}
