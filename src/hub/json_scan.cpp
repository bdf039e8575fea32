/*
 * Checks a JSON text in one forward pass by recursive descent and notes where the wanted top-level
 * values lie, without building a tree. scanObject runs a Scanner, whose methods each start at
 * their construct and leave p_ just past it, or return false, which ends the whole scan. The views
 * handed out point into the caller's text, which must outlive them. Unescaping happens later, on
 * demand, and relies on the scan having checked the escapes.
 */
#include "json_scan.h"

#include <cstdint>
#include <cstring>

#include "common/utf8.h"
#include "utf8.h"

namespace hub {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (the caller checked that they are there).
int hex4(const char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexDigit(p[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// The text between the quotes of a string already checked; escapes resolved.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Reading one further stays in bounds because escape() refused a backslash with nothing after
    // it.
    const char e = s[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto cp = static_cast<uint32_t>(hex4(s.data() + i + 1));
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // i rests on the last digit of the high half. The backslash and u of the low half take i
          // + 1 and i + 2, so its digits start at i + 3.
          const auto lo = static_cast<uint32_t>(hex4(s.data() + i + 3));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
        tovi::appendUtf8(out, cp);
        break;
      }
      default:
        out += e;
        break;  // " \ /
    }
  }
  return out;
}

class Scanner {
 public:
  explicit Scanner(std::string_view t) : p_(t.data()), end_(t.data() + t.size()) {}

  bool top(const std::string_view* names, JsonMember* out, size_t n) {
    // Clearing first makes a member the text lacks read as none even when the caller reuses the
    // array. After a false result some entries may be filled and must not be used.
    for (size_t i = 0; i < n; ++i) out[i] = JsonMember{};
    space();
    if (p_ == end_ || *p_ != '{') return false;
    if (!object(1, names, out, n)) return false;
    space();
    // Anything but white space after the closing brace refuses the text.
    return p_ == end_;
  }

 private:
  void space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // At an opening quote: checks the string; body is its text between the quotes.
  bool string(std::string_view& body, bool& escaped) {
    ++p_;
    const char* start = p_;
    escaped = false;
    for (;;) {
      // Plain ASCII runs first, eight bytes at a time.
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        const uint64_t high = w & 0x8080808080808080ULL;
        // An ASCII byte below 0x20 borrows and ends with its top bit set; & ~w leaves out bytes
        // that had it set already. A borrow may also mark the byte above a real hit, which does no
        // harm because the word is only tested for zero.
        const uint64_t ctrl = (w - 0x2020202020202020ULL) & ~w & 0x8080808080808080ULL;
        // XOR turns a matching byte into zero, and subtracting one then finds the zero bytes in
        // the same way.
        const uint64_t q = w ^ 0x2222222222222222ULL;  // '"'
        const uint64_t quote = (q - 0x0101010101010101ULL) & ~q & 0x8080808080808080ULL;
        const uint64_t b = w ^ 0x5C5C5C5C5C5C5C5CULL;  // '\\'
        const uint64_t bs = (b - 0x0101010101010101ULL) & ~b & 0x8080808080808080ULL;
        // p_ stays at the start of the word; the code below takes one character or escape, then
        // the word test is tried again.
        if (high | ctrl | quote | bs) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        body = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        escaped = true;
        if (!escape()) return false;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8()) return false;
    }
  }

  // At a backslash.
  bool escape() {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
        e == 't') {
      p_ += 2;
      return true;
    }
    if (e != 'u' || end_ - p_ < 6) return false;
    const int cp = hex4(p_ + 2);
    if (cp < 0) return false;
    p_ += 6;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // A high surrogate: its low half must follow.
      if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
      const int lo = hex4(p_ + 2);
      // hex4 gives -1 for bad digits, which is below 0xDC00 and so refused here too.
      if (lo < 0xDC00 || lo > 0xDFFF) return false;
      p_ += 6;
    }
    return true;
  }

  // One multi-byte UTF-8 sequence: shortest form, no surrogates, at most U+10FFFF.
  bool utf8() {
    const size_t len = utf8Sequence(reinterpret_cast<const unsigned char*>(p_),
                                    reinterpret_cast<const unsigned char*>(end_));
    if (len == 0) return false;
    p_ += len;
    return true;
  }

  // Needs at least one digit, which is how number() refuses "1." and "1e".
  bool digits() {
    const char* s = p_;
    while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    return p_ != s;
  }

  // value() sends every first character it does not know here, so a stray letter fails at the
  // digit test. A leading zero stands alone: in "01" the 1 is left over, and the enclosing object
  // or array refuses it because it expects a comma or its end.
  bool number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (!digits()) {
      return false;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digits()) return false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digits()) return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    // The length test comes first so that memcmp cannot read past the end of the text.
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // One value at p_ (after white space) at nesting `depth` for containers opened here.
  bool value(int depth, JsonMember& m) {
    if (p_ == end_) return false;
    const char* start = p_;
    switch (*p_) {
      case '{':
        // The outermost object has depth 1, so 32 nested containers pass and the 33rd is refused
        // before the recursion goes deeper, which bounds the stack. Passing n = 0 means inner
        // members are checked but not kept or compared for repeats.
        if (depth > kMaxJsonDepth || !object(depth, nullptr, nullptr, 0)) return false;
        m.kind = JsonKind::object;
        break;
      case '[':
        if (depth > kMaxJsonDepth || !array(depth)) return false;
        m.kind = JsonKind::array;
        break;
      case '"': {
        if (!string(m.raw, m.escaped)) return false;
        m.kind = JsonKind::string;
        // Returns early because string() has already set raw without the quotes; the assignment
        // after the switch would include them.
        return true;
      }
      case 't':
      case 'f':
        if (!literal(*p_ == 't' ? "true" : "false")) return false;
        m.kind = JsonKind::boolean;
        break;
      case 'n':
        if (!literal("null")) return false;
        m.kind = JsonKind::null;
        break;
      default:
        if (!number()) return false;
        m.kind = JsonKind::number;
        break;
    }
    m.raw = std::string_view(start, static_cast<size_t>(p_ - start));
    return true;
  }

  // At '{'. Members named in names (top level only) are kept in out.
  bool object(int depth, const std::string_view* names, JsonMember* out, size_t n) {
    ++p_;
    space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      bool keyEscaped = false;
      if (!string(key, keyEscaped)) return false;
      space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      space();
      JsonMember v;
      if (!value(depth + 1, v)) return false;
      if (n != 0) {
        JsonMember k{key, JsonKind::string, keyEscaped};
        for (size_t i = 0; i < n; ++i) {
          if (!k.is(names[i])) continue;
          if (out[i].found()) return false;
          out[i] = v;
        }
      }
      space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      // The loop now demands a quote, so a comma before the closing brace is refused.
      space();
    }
  }

  bool array(int depth) {
    ++p_;
    space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      JsonMember v;
      if (!value(depth + 1, v)) return false;
      space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      // value() cannot start at ']', so a trailing comma fails here as well.
      space();
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

bool JsonMember::is(std::string_view s) const {
  if (kind != JsonKind::string) return false;
  // Without escapes the raw bytes are the value, so no copy is made.
  if (!escaped) return raw == s;
  return unescape(raw) == s;
}

std::optional<std::string> JsonMember::str() const {
  if (kind != JsonKind::string) return std::nullopt;
  return escaped ? unescape(raw) : std::string(raw);
}

bool scanObject(std::string_view text, const std::string_view* names, JsonMember* out, size_t n) {
  Scanner s(text);
  return s.top(names, out, n);
}

std::string jsonQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  out += '"';
  return out;
}

}  // namespace hub
