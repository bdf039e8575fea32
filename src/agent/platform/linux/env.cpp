// The environment and the trusted roots.
#include <cstdlib>

#include "platform.h"

namespace tovi {

std::string envText(const char* name) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return v != nullptr ? v : "";
}

std::vector<std::string> systemRootCertificates() {
  return {};  // OpenSSL reads the system's roots itself
}

}  // namespace tovi
