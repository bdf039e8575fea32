// Phone frames (split at 0xFF) into a core with one agent online and a live pairing hash.
#include <cstddef>
#include <cstdint>

#include "fuzz_links.h"
#include "proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hub_fuzz::World w;
  auto link = std::make_shared<hub_fuzz::NullLink>();
  const hub::Core::Id phone = w.core->phoneOpened(*hub::parseIp("198.51.100.1"), link);
  hub_fuzz::frames(data, size, [&](std::string_view f) {
    (void)hub::parsePhoneMsg(f);
    w.core->phoneText(phone, f);
    w.time.t += std::chrono::seconds(1);
  });
  w.core->tick();
  w.core->phoneClosed(phone);
  return 0;
}
