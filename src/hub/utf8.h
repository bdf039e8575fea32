// UTF-8 as the hub checks it, in WebSocket text frames and in JSON strings.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hub {

// The length of the multi-byte UTF-8 sequence that begins at p (before end): shortest form,
// no surrogates, at most U+10FFFF; 0 when there is none.
inline size_t utf8Sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  size_t len;
  uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return 0;
  }
  return len;
}

}  // namespace hub
