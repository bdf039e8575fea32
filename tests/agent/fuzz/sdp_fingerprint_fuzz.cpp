// Feeds arbitrary bytes to the readers of a phone's answer text and of a peer certificate, and
// to the log's escaping of peer text: nothing escapes, and what they return keeps its promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_depth.h"
#include "log.h"
#include "sdp.h"

using namespace tovi;

namespace {
void require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string any = fingerprint(text);
  const std::string signedFp = answerFingerprint(text);
  if (!signedFp.empty()) {
    // One sha-256 value on every line: the first line's reading is that same value.
    require(signedFp.rfind("sha-256 ", 0) == 0);
    require(any == signedFp);
  }
  const std::string cert = certFingerprint(text);
  require(cert.empty() || cert.size() == 32 * 3 - 1);
  const std::string logged = peerText(text);
  for (const char c : logged) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
  require(logged.size() <= 4 * 200 + 3);
  (void)jsonDepthWithin(text);
  return 0;
}
