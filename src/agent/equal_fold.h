// The agent's comparison of member names, field names and key names without regard to case:
// ASCII letters only, so a name's bytes outside ASCII must match exactly.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovi {

// True when a and b are the same once ASCII capitals are taken as small letters.
inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace tovi
