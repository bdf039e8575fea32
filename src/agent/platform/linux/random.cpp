// The secure random source.
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "common.h"
#include "platform.h"

namespace tovi {

std::string randB64(size_t n) {
  std::string raw(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(raw.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) std::abort();
    got += static_cast<size_t>(r);
  }
  return b64url(raw);
}

}  // namespace tovi
