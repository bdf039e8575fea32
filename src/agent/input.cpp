// The "input" data channel: each phone message becomes a short list of
// SendInput records that reach the system in one call.
#include "input.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/utf8.h"
#include "equal_fold.h"

namespace tovi {
namespace {

using json = nlohmann::json;

// Key name -> Windows virtual-key code. Constant data: nothing writes it after start.
constexpr std::array<std::pair<std::string_view, uint16_t>, 21> keyNames{{
    {"RETURN", 13}, {"BACK", 8},   {"TAB", 9},      {"ESCAPE", 27}, {"SPACE", 32}, {"LEFT", 37},
    {"UP", 38},     {"RIGHT", 39}, {"DOWN", 40},    {"DELETE", 46}, {"HOME", 36},  {"END", 35},
    {"PRIOR", 33},  {"NEXT", 34},  {"CONTROL", 17}, {"SHIFT", 16},  {"MENU", 18},  {"ALT", 18},
    {"LWIN", 91},   {"F4", 115},   {"F5", 116},
}};

// Codes sent with the EXTENDEDKEY flag.
constexpr std::array<uint16_t, 10> extendedKeys{37, 38, 39, 40, 46, 36, 35, 33, 34, 91};

constexpr uint32_t kMouseMove = 0x0001;
constexpr uint32_t kMouseLeftDown = 0x0002;
constexpr uint32_t kMouseLeftUp = 0x0004;
constexpr uint32_t kMouseRightDown = 0x0008;
constexpr uint32_t kMouseRightUp = 0x0010;
constexpr uint32_t kMouseMiddleDown = 0x0020;
constexpr uint32_t kMouseMiddleUp = 0x0040;
constexpr uint32_t kMouseWheel = 0x0800;
constexpr uint32_t kMouseAbsolute = 0x8000;
constexpr uint32_t kKeyExtended = 0x0001;
constexpr uint32_t kKeyUp = 0x0002;
constexpr uint32_t kKeyUnicode = 0x0004;
constexpr int32_t kWheelDelta = 120;
constexpr int64_t kMaxWheelNotches = 10;
constexpr size_t kMaxTextBytes = 2000;
constexpr size_t kMaxComboKeys = 5;
constexpr uint16_t kVkReturn = 13;
constexpr char32_t kReplacement = 0xFFFD;

// One message from the phone; absent or null members stay empty.
struct inputMsg {
  std::string T;
  double X = 0;
  double Y = 0;
  std::string B;
  int64_t Dy = 0;
  std::string K;
  std::string S;
  std::vector<std::string> Keys;
  std::string Q;
  std::string Text;
  bool More = false;
  bool Paste = false;
  std::optional<int64_t> I;  // "monitor" only
};

// Decodes the UTF-8 sequence at s[i]. Returns the code point and its length;
// a byte that does not start a valid sequence (stray continuation, overlong
// form, surrogate, beyond U+10FFFF, cut short) gives U+FFFD with length 1.
std::pair<char32_t, size_t> decodeUtf8(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t len = 0;
  char32_t cp = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {kReplacement, 1};
  }
  if (i + len > s.size()) return {kReplacement, 1};
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return {kReplacement, 1};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, len};
}

// Phones may send texts with bytes that are not UTF-8; such a byte stands for
// U+FFFD rather than spoiling the whole message. The JSON reader only accepts
// UTF-8, so the message is brought to valid UTF-8 first. Outside string
// literals the replacement is still a syntax error, as the raw byte was.
std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto [cp, len] = decodeUtf8(s, i);
    if (cp == kReplacement && len == 1)
      appendUtf8(out, kReplacement);
    else
      out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// Reads one field. Every member whose name matches (exactly or without regard
// to case) must have an acceptable type, else the message is dropped; the
// value comes from the exact match when there is one, else from the first
// case-insensitive match. Null leaves the field as it is.
template <class Read>
bool readField(const json& obj, std::string_view name, Read&& read) {
  const json* chosen = nullptr;
  bool exact = false;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    if (!equalFold(key, name)) continue;
    const json& v = it.value();
    if (!v.is_null() && !read(v, /*store=*/false)) return false;
    if (key == name) {
      chosen = &v;
      exact = true;
    } else if (!exact && chosen == nullptr) {
      chosen = &v;
    }
  }
  if (chosen != nullptr && !chosen->is_null()) read(*chosen, /*store=*/true);
  return true;
}

bool readString(const json& obj, std::string_view name, std::string& out) {
  return readField(obj, name, [&](const json& v, bool store) {
    if (!v.is_string()) return false;
    if (store) out = v.get_ref<const std::string&>();
    return true;
  });
}

bool readDouble(const json& obj, std::string_view name, double& out) {
  return readField(obj, name, [&](const json& v, bool store) {
    if (!v.is_number()) return false;
    const double d = v.get<double>();
    if (!std::isfinite(d)) return false;
    if (store) out = d;
    return true;
  });
}

// A JSON integer that fits 64 signed bits; fractions and exponents do not count.
bool readInt64(const json& obj, std::string_view name, int64_t& out) {
  return readField(obj, name, [&](const json& v, bool store) {
    int64_t n = 0;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      n = v.get<int64_t>();
    } else if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
      n = static_cast<int64_t>(u);
    } else {
      return false;
    }
    if (store) out = n;
    return true;
  });
}

bool readBool(const json& obj, std::string_view name, bool& out) {
  return readField(obj, name, [&](const json& v, bool store) {
    if (!v.is_boolean()) return false;
    if (store) out = v.get<bool>();
    return true;
  });
}

// An array of strings; a null entry is the empty name.
bool readStrings(const json& obj, std::string_view name, std::vector<std::string>& out) {
  return readField(obj, name, [&](const json& v, bool store) {
    if (!v.is_array()) return false;
    for (const auto& e : v)
      if (!e.is_string() && !e.is_null()) return false;
    if (store) {
      out.clear();
      out.reserve(v.size());
      for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
    }
    return true;
  });
}

std::optional<inputMsg> decode(std::string_view data) {
  const json obj = json::parse(validUtf8(data), nullptr, /*allow_exceptions=*/false);
  if (!obj.is_object()) return std::nullopt;
  inputMsg m;
  if (!readString(obj, "t", m.T) || !readDouble(obj, "x", m.X) || !readDouble(obj, "y", m.Y) ||
      !readString(obj, "b", m.B) || !readInt64(obj, "dy", m.Dy) || !readString(obj, "k", m.K) ||
      !readString(obj, "s", m.S) || !readStrings(obj, "keys", m.Keys) ||
      !readString(obj, "q", m.Q) || !readString(obj, "text", m.Text) ||
      !readBool(obj, "more", m.More) || !readBool(obj, "paste", m.Paste))
    return std::nullopt;
  if (m.T == "monitor") {
    int64_t i = -1;
    bool seen = false;
    if (!readInt64(obj, "i", i)) return std::nullopt;
    readField(obj, "i", [&](const json& v, bool) {
      seen = seen || !v.is_null();
      return true;
    });
    if (seen) m.I = i;
  }
  return m;
}

// Records start as 40 zero bytes; only the named fields are set.
rawInput mouseRecord(uint32_t flags, int32_t dx = 0, int32_t dy = 0, uint32_t data = 0) {
  rawInput r;
  std::memset(&r, 0, sizeof r);
  r.Type = kInputMouse;
  r.U.mi = MouseInput{dx, dy, data, flags, 0, 0, 0};
  return r;
}

rawInput keyRecord(uint16_t vk, uint16_t scan, uint32_t flags) {
  rawInput r;
  std::memset(&r, 0, sizeof r);
  r.Type = kInputKeyboard;
  r.U.ki = KeybdInput{vk, scan, flags, 0, 0, 0, 0};
  return r;
}

std::pair<uint32_t, uint32_t> buttonFlags(const std::string& b) {
  if (b == "right") return {kMouseRightDown, kMouseRightUp};
  if (b == "middle") return {kMouseMiddleDown, kMouseMiddleUp};
  return {kMouseLeftDown, kMouseLeftUp};
}

int32_t toScale(double v) {
  return static_cast<int32_t>(clamp01(v) * 65535.0);
}

constexpr uint32_t kMouseVirtualDesk = 0x4000;

// The 0 to 65535 value that lands on pixel p of a span of n pixels (pixel = value * n / 65536,
// rounded down, as both Windows and the X injection read it).
int32_t scaleOf(long long p, long long n) {
  if (n <= 0 || p <= 0) return 0;
  const long long v = (p * 65536 + n - 1) / n;
  return static_cast<int32_t>(v > 65535 ? 65535 : v);
}

void appendKeyStroke(std::vector<rawInput>& out, uint16_t vk) {
  out.push_back(keyRecord(vk, 0, keyFlags(vk, false)));
  out.push_back(keyRecord(vk, 0, keyFlags(vk, true)));
}

void appendUnicodeUnit(std::vector<rawInput>& out, uint16_t unit) {
  out.push_back(keyRecord(0, unit, kKeyUnicode));
  out.push_back(keyRecord(0, unit, kKeyUnicode | kKeyUp));
}

std::vector<rawInput> textRecords(std::string_view s) {
  std::vector<rawInput> out;
  out.reserve(s.size() * 2);
  for (size_t i = 0; i < s.size();) {
    const auto [cp, len] = decodeUtf8(s, i);
    i += len;
    if (cp == 10 || cp == 13) {
      out.push_back(keyRecord(kVkReturn, 0, 0));
      out.push_back(keyRecord(kVkReturn, 0, kKeyUp));
    } else if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      appendUnicodeUnit(out, static_cast<uint16_t>(0xD800 + (v >> 10)));
      appendUnicodeUnit(out, static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      appendUnicodeUnit(out, static_cast<uint16_t>(cp));
    }
  }
  return out;
}

std::vector<rawInput> comboRecords(const std::vector<std::string>& keys) {
  std::vector<rawInput> presses;
  std::vector<rawInput> releases;
  const size_t n = keys.size() < kMaxComboKeys ? keys.size() : kMaxComboKeys;
  for (size_t i = 0; i < n; ++i) {
    const auto vk = vkOf(keys[i]);
    if (!vk) continue;
    presses.push_back(keyRecord(*vk, 0, keyFlags(*vk, false)));
    releases.insert(releases.begin(), keyRecord(*vk, 0, keyFlags(*vk, true)));
  }
  presses.insert(presses.end(), releases.begin(), releases.end());
  return presses;
}

void dispatch(const inputMsg& m, const InputContext& ctx) {
  const QualityFn& setQuality = ctx.setQuality;
  const SendFn& send = ctx.send;
  std::vector<rawInput> recs;
  if (m.T == "move") {
    const PointerRecord p = pointerRecord(m.X, m.Y, ctx.area);
    recs.push_back(mouseRecord(p.flags, p.dx, p.dy));
  } else if (m.T == "down") {
    recs.push_back(mouseRecord(buttonFlags(m.B).first));
  } else if (m.T == "up") {
    recs.push_back(mouseRecord(buttonFlags(m.B).second));
  } else if (m.T == "click") {
    const auto [press, release] = buttonFlags(m.B);
    recs.push_back(mouseRecord(press));
    recs.push_back(mouseRecord(release));
  } else if (m.T == "wheel") {
    if (m.Dy < -kMaxWheelNotches || m.Dy > kMaxWheelNotches) return;
    const auto rotation = static_cast<int32_t>(m.Dy) * kWheelDelta;
    recs.push_back(mouseRecord(kMouseWheel, 0, 0, static_cast<uint32_t>(rotation)));
  } else if (m.T == "key") {
    const auto vk = vkOf(m.K);
    if (!vk) return;
    appendKeyStroke(recs, *vk);
  } else if (m.T == "combo") {
    recs = comboRecords(m.Keys);
  } else if (m.T == "text") {
    if (m.S.size() > kMaxTextBytes) return;
    recs = textRecords(m.S);
  } else if (m.T == "quality") {
    if ((m.Q == "hd" || m.Q == "saver") && setQuality) setQuality(m.Q);
    return;
  } else if (m.T == "clip") {
    if (m.Text.size() <= kClipPieceBytes && ctx.setClip) ctx.setClip(m.Text, m.More, m.Paste);
    return;
  } else if (m.T == "monitors") {
    if (ctx.listMonitors) ctx.listMonitors();
    return;
  } else if (m.T == "monitor") {
    if (m.I && ctx.chooseMonitor) ctx.chooseMonitor(*m.I);
    return;
  } else {
    return;
  }
  if (!recs.empty() && send) send(recs);
}

}  // namespace

void handleInput(std::string_view data, const QualityFn& setQuality, const SendFn& send) {
  InputContext ctx;
  ctx.setQuality = setQuality;
  ctx.send = send;
  handleInput(data, ctx);
}

void handleInput(std::string_view data, const InputContext& ctx) {
  std::optional<inputMsg> m;
  try {
    m = decode(data);
  } catch (...) {
    return;  // out of memory while decoding: the message is lost like any bad one
  }
  if (!m) return;
  dispatch(*m, ctx);
}

PointerRecord pointerRecord(double x, double y, const PointerArea& a) {
  if (a.w <= 0 || a.h <= 0 || a.deskW <= 0 || a.deskH <= 0)
    return {toScale(x), toScale(y), kMouseMove | kMouseAbsolute};
  // The pixel of the picture, rounded to the nearest, then its place on the desktop.
  const auto px = static_cast<long long>(std::lround(clamp01(x) * (a.w - 1))) + a.x - a.deskX;
  const auto py = static_cast<long long>(std::lround(clamp01(y) * (a.h - 1))) + a.y - a.deskY;
  return {scaleOf(px, a.deskW), scaleOf(py, a.deskH),
          kMouseMove | kMouseAbsolute | kMouseVirtualDesk};
}

std::optional<uint16_t> vkOf(std::string_view name) {
  // Upper-cases by the per-character Unicode mapping. Only ASCII and the two
  // letters whose capitals are ASCII (dotless i, long s) can lead to a key
  // name, so any other character means "not found".
  std::string up;
  up.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const auto [cp, len] = decodeUtf8(name, i);
    i += len;
    if (cp >= 'a' && cp <= 'z')
      up += static_cast<char>(cp - 'a' + 'A');
    else if (cp < 0x80)
      up += static_cast<char>(cp);
    else if (cp == 0x0131)
      up += 'I';
    else if (cp == 0x017F)
      up += 'S';
    else
      return std::nullopt;
  }
  for (const auto& [n, code] : keyNames)
    if (n == up) return code;
  if (up.size() == 1) {
    const char c = up[0];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<uint16_t>(c);
  }
  return std::nullopt;
}

double clamp01(double v) {
  if (!(v > 0)) return 0;  // NaN included
  return v > 1 ? 1 : v;
}

std::optional<std::string> ClipAssembler::add(const std::string& piece, bool more) {
  if (!over_ && text_.size() + piece.size() <= kMaxClipBytes)
    text_ += piece;
  else
    over_ = true;
  if (more) return std::nullopt;
  std::optional<std::string> whole;
  if (!over_) whole = std::move(text_);
  text_.clear();
  text_.shrink_to_fit();
  over_ = false;
  return whole;
}

std::vector<std::string> clipPieces(std::string_view text) {
  std::vector<std::string> out;
  size_t at = 0;
  do {
    size_t end = std::min(text.size(), at + kClipPieceBytes);
    // Back to the start of a character: a piece never ends before a continuation byte.
    while (end < text.size() && end > at && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      --end;
    out.emplace_back(text.substr(at, end - at));
    at = end;
  } while (at < text.size());
  return out;
}

std::vector<rawInput> pasteShortcut() {
  return comboRecords({"CONTROL", "V"});
}

uint32_t keyFlags(uint16_t code, bool release) {
  uint32_t f = 0;
  for (uint16_t e : extendedKeys)
    if (e == code) f |= kKeyExtended;
  if (release) f |= kKeyUp;
  return f;
}

std::optional<std::pair<double, double>> pictureXY(const PixelRect& picture,
                                                   std::pair<int, int> at) {
  if (picture.w <= 0 || picture.h <= 0) return std::nullopt;
  const auto across = [](int v, int origin, int size) {
    const double p = std::clamp(static_cast<double>(v) - origin, 0.0, size - 1.0);
    return (p + 0.5) / size;
  };
  return std::pair{across(at.first, picture.x, picture.w), across(at.second, picture.y, picture.h)};
}

std::string pointerMessage(const PixelRect& picture, std::pair<int, int> at) {
  const auto xy = pictureXY(picture, at);
  if (!xy) return "";
  return json{{"t", "pointer"}, {"x", xy->first}, {"y", xy->second}}.dump();
}

}  // namespace tovi
