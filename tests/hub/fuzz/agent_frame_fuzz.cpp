// Agent frames (split at 0xFF) into a core with two phones bound to that agent.
#include <cstddef>
#include <cstdint>

#include "fuzz_links.h"
#include "proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hub_fuzz::World w;
  auto l1 = std::make_shared<hub_fuzz::NullLink>();
  auto l2 = std::make_shared<hub_fuzz::NullLink>();
  const hub::Core::Id p1 = w.core->phoneOpened(*hub::parseIp("198.51.100.1"), l1);
  const hub::Core::Id p2 = w.core->phoneOpened(*hub::parseIp("198.51.100.2"), l2);
  w.core->phoneText(p1, R"({"t":"open","pc":"AAAAAAAAAAAAAAAAAAAAAA"})");
  w.core->phoneText(
      p2,
      R"({"t":"open","pair":"8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92"})");
  // Let the input name the phones' sids: "S1"/"S2" are replaced by the real ones.
  const std::string s1 = w.core->sidOf(p1), s2 = w.core->sidOf(p2);
  hub_fuzz::frames(data, size, [&](std::string_view f) {
    std::string text(f);
    for (auto [from, to] : {std::pair{std::string("S1"), s1}, std::pair{std::string("S2"), s2}}) {
      // Past each replacement: a random sid may itself hold "S1" or "S2".
      for (size_t at = text.find(from); at != std::string::npos;
           at = text.find(from, at + to.size()))
        text.replace(at, 2, to);
    }
    (void)hub::parseAgentMsg(text);
    w.core->agentText(w.agent, text);
  });
  w.core->agentClosed(w.agent);
  return 0;
}
