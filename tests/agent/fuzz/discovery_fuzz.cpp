// Feeds arbitrary bodies to the reading of the discovery document: nothing escapes, and a
// hub address comes only from an answer with status 200 and always starts "wss://".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "discovery.h"

using namespace tovi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string hub = hubFromDiscovery(200, body);
  if (!hub.empty() && hub.rfind("wss://", 0) != 0) std::abort();
  if (!hubFromDiscovery(302, body).empty()) std::abort();
  return 0;
}
