// The secure random source.
#include "win.h"
// windows.h first.
#include <bcrypt.h>

#include <cstdlib>

#include "common.h"
#include "platform.h"

namespace tovi {

std::string randB64(size_t n) {
  std::string raw(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ULONG chunk = n - got > (1u << 30) ? ULONG{1u << 30} : static_cast<ULONG>(n - got);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(raw.data() + got), chunk,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
      std::abort();
    got += chunk;
  }
  return b64url(raw);
}

}  // namespace tovi
