// Nesting bound for JSON from outside: texts nested deeper are refused before any parse, so
// nothing later (re-serialising a kept member, destroying a value) recurses that deep.
#pragma once

#include <cstddef>
#include <string_view>

namespace tovi {

constexpr int kMaxJsonDepth = 64;

// True when no array or object in text is nested deeper than maxDepth levels. Brackets
// inside strings do not count; the text need not be valid JSON.
inline bool jsonDepthWithin(std::string_view text, int maxDepth = kMaxJsonDepth) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > maxDepth) return false;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
    }
  }
  return true;
}

}  // namespace tovi
