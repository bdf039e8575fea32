// The PROXY protocol header as a load balancer's connection begins: any bytes, read as they
// arrive in pieces; a header found is never longer than what arrived or than its bound, and
// the same bytes whole give the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const hub::ProxyHeader whole = hub::parseProxyHeader(all);
  if (whole.status == hub::ProxyHeader::ok &&
      (whole.length > size || whole.length > hub::kProxyV2Max)) {
    std::abort();
  }
  // Fed a prefix at a time, the first answer that is not "incomplete" is the whole one's.
  for (size_t n = 0; n <= size; n += 1 + n / 8) {
    const hub::ProxyHeader part = hub::parseProxyHeader(all.substr(0, n));
    if (part.status == hub::ProxyHeader::incomplete) continue;
    if (part.status != whole.status || part.length != whole.length) std::abort();
    break;
  }
  return 0;
}
