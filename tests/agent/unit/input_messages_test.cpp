// Input channel messages: the records each message produces, compared byte for
// byte against the 40-byte layout SendInput takes.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "input.h"

namespace tovi {
namespace {

using Bytes = std::array<uint8_t, 40>;

void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Expected records, written straight into the byte layout (little-endian), so
// a mistake in the struct definition shows up as well as one in the logic.
Bytes mouse(uint32_t flags, int32_t dx = 0, int32_t dy = 0, int32_t data = 0) {
  Bytes b{};
  put32(b, 0, 0);
  put32(b, 8, static_cast<uint32_t>(dx));
  put32(b, 12, static_cast<uint32_t>(dy));
  put32(b, 16, static_cast<uint32_t>(data));
  put32(b, 20, flags);
  return b;
}
Bytes key(uint16_t vk, uint32_t flags) {
  Bytes b{};
  put32(b, 0, 1);
  put16(b, 8, vk);
  put32(b, 12, flags);
  return b;
}
Bytes unit(uint16_t scan, bool up) {
  Bytes b{};
  put32(b, 0, 1);
  put16(b, 10, scan);
  put32(b, 12, up ? 0x0006 : 0x0004);
  return b;
}
std::vector<Bytes> press(uint16_t vk, uint32_t ext = 0) {
  return {key(vk, ext), key(vk, ext | 2)};
}
std::vector<Bytes> typed(uint16_t scan) {
  return {unit(scan, false), unit(scan, true)};
}
std::vector<Bytes> cat(std::initializer_list<std::vector<Bytes>> parts) {
  std::vector<Bytes> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i && i % 8 == 0) s += ' ';
    s += digits[b[i] >> 4];
    s += digits[b[i] & 15];
  }
  return s;
}

struct Sent {
  std::vector<std::vector<Bytes>> calls;
  std::vector<std::string> qualities;
};

Sent run(std::string_view msg) {
  Sent out;
  handleInput(
      msg, [&](const std::string& q) { out.qualities.push_back(q); },
      [&](const std::vector<rawInput>& recs) {
        std::vector<Bytes> call;
        for (const auto& r : recs) {
          Bytes b;
          std::memcpy(b.data(), &r, sizeof r);
          call.push_back(b);
        }
        out.calls.push_back(call);
      });
  return out;
}

struct Case {
  const char* name;
  std::string msg;
  std::vector<Bytes> want;  // empty: no call at all
};

void check(const Case& c) {
  SCOPED_TRACE(c.name);
  const Sent s = run(c.msg);
  EXPECT_TRUE(s.qualities.empty());
  if (c.want.empty()) {
    EXPECT_TRUE(s.calls.empty()) << "expected no SendInput call";
    return;
  }
  ASSERT_EQ(s.calls.size(), 1u) << "records of one message must go out in one call";
  const auto& got = s.calls[0];
  ASSERT_EQ(got.size(), c.want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(hex(got[i]), hex(c.want[i])) << "record " << i;
}

TEST(InputMessages, Pointer) {
  const Case cases[] = {
      {"move half and bottom", R"({"t":"move","x":0.5,"y":1})", {mouse(0x8001, 32767, 65535)}},
      {"move clamps below 0", R"({"t":"move","x":-3,"y":0.25})", {mouse(0x8001, 0, 16383)}},
      {"move clamps above 1", R"({"t":"move","x":7,"y":0})", {mouse(0x8001, 65535, 0)}},
      {"move integers", R"({"t":"move","x":1,"y":0})", {mouse(0x8001, 65535, 0)}},
      {"move without coordinates", R"({"t":"move"})", {mouse(0x8001, 0, 0)}},
      {"move null coordinates", R"({"t":"move","x":null,"y":null})", {mouse(0x8001, 0, 0)}},
      {"move exponent", R"({"t":"move","x":5e-1,"y":1E0})", {mouse(0x8001, 32767, 65535)}},
      {"move string x", R"({"t":"move","x":"0.5","y":1})", {}},
      {"move bool y", R"({"t":"move","x":0.5,"y":true})", {}},
      {"move huge x", R"({"t":"move","x":1e400})", {}},
      {"click default left", R"({"t":"click"})", {mouse(0x0002), mouse(0x0004)}},
      {"click left", R"({"t":"click","b":"left"})", {mouse(0x0002), mouse(0x0004)}},
      {"click Right is left", R"({"t":"click","b":"Right"})", {mouse(0x0002), mouse(0x0004)}},
      {"click right", R"({"t":"click","b":"right"})", {mouse(0x0008), mouse(0x0010)}},
      {"click middle", R"({"t":"click","b":"middle"})", {mouse(0x0020), mouse(0x0040)}},
      {"click null button", R"({"t":"click","b":null})", {mouse(0x0002), mouse(0x0004)}},
      {"click ignores coordinates",
       R"({"t":"click","x":0.5,"y":0.5})",
       {mouse(0x0002), mouse(0x0004)}},
      {"click numeric button", R"({"t":"click","b":2})", {}},
      {"down right", R"({"t":"down","b":"right"})", {mouse(0x0008)}},
      {"down other", R"({"t":"down","b":"side"})", {mouse(0x0002)}},
      {"up middle", R"({"t":"up","b":"middle"})", {mouse(0x0040)}},
      {"up left", R"({"t":"up"})", {mouse(0x0004)}},
      {"wheel 3", R"({"t":"wheel","dy":3})", {mouse(0x0800, 0, 0, 360)}},
      {"wheel -10", R"({"t":"wheel","dy":-10})", {mouse(0x0800, 0, 0, -1200)}},
      {"wheel 10", R"({"t":"wheel","dy":10})", {mouse(0x0800, 0, 0, 1200)}},
      {"wheel 0", R"({"t":"wheel","dy":0})", {mouse(0x0800, 0, 0, 0)}},
      {"wheel missing dy", R"({"t":"wheel"})", {mouse(0x0800, 0, 0, 0)}},
      {"wheel 11", R"({"t":"wheel","dy":11})", {}},
      {"wheel -11", R"({"t":"wheel","dy":-11})", {}},
      {"wheel int64 max", R"({"t":"wheel","dy":9223372036854775807})", {}},
      {"wheel int64 min", R"({"t":"wheel","dy":-9223372036854775808})", {}},
      {"wheel beyond int64", R"({"t":"wheel","dy":9223372036854775808})", {}},
      {"wheel fraction", R"({"t":"wheel","dy":1.5})", {}},
      {"wheel integral fraction", R"({"t":"wheel","dy":2.0})", {}},
      {"wheel exponent", R"({"t":"wheel","dy":1e1})", {}},
      {"wheel string", R"({"t":"wheel","dy":"3"})", {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(InputMessages, Keys) {
  const Case cases[] = {
      {"key left is extended", R"({"t":"key","k":"left"})", {key(37, 1), key(37, 3)}},
      {"key letter", R"({"t":"key","k":"a"})", press(65)},
      {"key digit", R"({"t":"key","k":"7"})", press(55)},
      {"key alt", R"({"t":"key","k":"alt"})", press(18)},
      {"key menu", R"({"t":"key","k":"Menu"})", press(18)},
      {"key control not extended", R"({"t":"key","k":"CONTROL"})", press(17)},
      {"key lwin extended", R"({"t":"key","k":"lwin"})", press(91, 1)},
      {"key F1 unknown", R"({"t":"key","k":"F1"})", {}},
      {"key empty", R"({"t":"key"})", {}},
      {"key two letters", R"({"t":"key","k":"ab"})", {}},
      {"key punctuation", R"({"t":"key","k":"."})", {}},
      {"key non-ascii", R"({"t":"key","k":"é"})", {}},
      {"key array", R"({"t":"key","k":["a"]})", {}},
      {"combo ctrl shift esc",
       R"({"t":"combo","keys":["CONTROL","SHIFT","ESCAPE"]})",
       {key(17, 0), key(16, 0), key(27, 0), key(27, 2), key(16, 2), key(17, 2)}},
      {"combo extended keys",
       R"({"t":"combo","keys":["alt","delete"]})",
       {key(18, 0), key(46, 1), key(46, 3), key(18, 2)}},
      {"combo only first five, unknown counts",
       R"({"t":"combo","keys":["control","nope","shift","","alt","delete","tab"]})",
       {key(17, 0), key(16, 0), key(18, 0), key(18, 2), key(16, 2), key(17, 2)}},
      {"combo null entry counts", R"({"t":"combo","keys":[null,"a",null,null,null,"b"]})",
       press(65)},
      {"combo nothing known", R"({"t":"combo","keys":["F1","ctrl"]})", {}},
      {"combo empty list", R"({"t":"combo","keys":[]})", {}},
      {"combo missing list", R"({"t":"combo"})", {}},
      {"combo keys not array", R"({"t":"combo","keys":"CONTROL"})", {}},
      {"combo keys with number", R"({"t":"combo","keys":["CONTROL",5]})", {}},
      {"combo keys with nested array", R"({"t":"combo","keys":[["a"]]})", {}},
  };
  for (const auto& c : cases) check(c);
}

// Every named key as the records a "key" message sends: the code, and the EXTENDEDKEY flag
// exactly for the ten navigation keys. Written out by hand, not taken from the code's tables.
TEST(InputMessages, EveryKeyNameAsRecords) {
  struct K {
    const char* name;
    uint16_t code;
    uint32_t ext;
  };
  const K keys[] = {
      {"RETURN", 13, 0}, {"BACK", 8, 0},  {"TAB", 9, 0},    {"ESCAPE", 27, 0}, {"SPACE", 32, 0},
      {"LEFT", 37, 1},   {"UP", 38, 1},   {"RIGHT", 39, 1}, {"DOWN", 40, 1},   {"DELETE", 46, 1},
      {"HOME", 36, 1},   {"END", 35, 1},  {"PRIOR", 33, 1}, {"NEXT", 34, 1},   {"CONTROL", 17, 0},
      {"SHIFT", 16, 0},  {"MENU", 18, 0}, {"ALT", 18, 0},   {"LWIN", 91, 1},   {"F4", 115, 0},
      {"F5", 116, 0},
  };
  for (const auto& k : keys) {
    check({k.name,
           std::string(R"({"t":"key","k":")") + k.name + "\"}",
           {key(k.code, k.ext), key(k.code, k.ext | 2)}});
    // The same key held in a combination with SHIFT: pressed after it, released before it.
    check({k.name,
           std::string(R"({"t":"combo","keys":["shift",")") + k.name + "\"]}",
           {key(16, 0), key(k.code, k.ext), key(k.code, k.ext | 2), key(16, 2)}});
  }
  // Letters and digits are their own codes and never extended.
  for (char c = 'a'; c <= 'z'; ++c) {
    const std::string name(1, c);
    const auto code = static_cast<uint16_t>(c - 'a' + 'A');
    check({"letter", R"({"t":"key","k":")" + name + "\"}", press(code)});
  }
  for (char c = '0'; c <= '9'; ++c)
    check({"digit", R"({"t":"key","k":")" + std::string(1, c) + "\"}",
           press(static_cast<uint16_t>(c))});
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(InputMessages, Text) {
  const std::string twoThousand = repeat("x", 2000);
  std::vector<Bytes> twoThousandWant;
  for (int i = 0; i < 2000; ++i) {
    twoThousandWant.push_back(unit('x', false));
    twoThousandWant.push_back(unit('x', true));
  }
  // 666 three-byte characters and two ASCII letters make exactly 2000 bytes.
  const std::string euros = repeat("\u20ac", 666) + "ab";
  std::vector<Bytes> eurosWant;
  for (int i = 0; i < 666; ++i) eurosWant = cat({eurosWant, typed(0x20AC)});
  eurosWant = cat({eurosWant, typed('a'), typed('b')});

  const Case cases[] = {
      {"letters and line breaks", R"({"t":"text","s":"a\r\nb"})",
       cat({typed('a'), press(13), press(13), typed('b')})},
      {"lone line feed", R"({"t":"text","s":"\n"})", press(13)},
      {"two-byte character", R"({"t":"text","s":"é"})", typed(0xE9)},
      {"escaped character", R"({"t":"text","s":"\u00e9"})", typed(0xE9)},
      {"above U+FFFF is a surrogate pair", R"({"t":"text","s":"😀"})",
       cat({typed(0xD83D), typed(0xDE00)})},
      {"escaped surrogate pair", R"({"t":"text","s":"\ud83d\ude00"})",
       cat({typed(0xD83D), typed(0xDE00)})},
      {"highest code point", "{\"t\":\"text\",\"s\":\"\xF4\x8F\xBF\xBF\"}",
       cat({typed(0xDBFF), typed(0xDFFF)})},
      {"nul character", R"({"t":"text","s":"\u0000"})", typed(0)},
      {"invalid byte",
       "{\"t\":\"text\",\"s\":\"a\xFF"
       "b\"}",
       cat({typed('a'), typed(0xFFFD), typed('b')})},
      {"truncated sequence", "{\"t\":\"text\",\"s\":\"\xE2\x82z\"}",
       cat({typed(0xFFFD), typed(0xFFFD), typed('z')})},
      {"overlong form", "{\"t\":\"text\",\"s\":\"\xC0\xAF\"}", cat({typed(0xFFFD), typed(0xFFFD)})},
      {"encoded surrogate", "{\"t\":\"text\",\"s\":\"\xED\xA0\x80\"}",
       cat({typed(0xFFFD), typed(0xFFFD), typed(0xFFFD)})},
      {"exactly 2000 bytes", R"({"t":"text","s":")" + twoThousand + "\"}", twoThousandWant},
      {"2001 bytes refused whole", R"({"t":"text","s":")" + twoThousand + "y\"}", {}},
      {"2000 bytes of mixed widths", R"({"t":"text","s":")" + euros + "\"}", eurosWant},
      {"2001 bytes of mixed widths", R"({"t":"text","s":")" + euros + "c\"}", {}},
      // A byte that is not UTF-8 stands for U+FFFD, three bytes long.
      {"replacement counts three bytes",
       R"({"t":"text","s":")" + repeat("x", 1998) + "\xFF\"}",
       {}},
      {"empty text", R"({"t":"text","s":""})", {}},
      {"missing text", R"({"t":"text"})", {}},
      {"numeric text", R"({"t":"text","s":12})", {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(InputMessages, DecodingRules) {
  const Case cases[] = {
      {"type is case-sensitive", R"({"t":"Move","x":0.5})", {}},
      {"unknown type", R"({"t":"tap"})", {}},
      {"missing type", R"({"x":0.5})", {}},
      {"numeric type", R"({"t":1})", {}},
      {"member names ignore case", R"({"T":"wheel","DY":2})", {mouse(0x0800, 0, 0, 240)}},
      {"mixed-case member names", R"({"T":"combo","Keys":["a"]})", press(65)},
      {"exact name wins", R"({"t":"move","T":"click","x":1})", {mouse(0x8001, 65535, 0)}},
      {"exact name wins either order", R"({"X":0,"t":"move","x":1})", {mouse(0x8001, 65535, 0)}},
      {"wrong type under other case", R"({"t":"move","x":1,"X":"1"})", {}},
      {"unknown members ignored",
       R"({"t":"click","extra":[1,{"a":2}],"z":"x"})",
       {mouse(0x0002), mouse(0x0004)}},
      {"members of other messages still typed", R"({"t":"click","dy":0.5})", {}},
      {"not json", "t=move", {}},
      {"truncated json", R"({"t":"click")", {}},
      {"trailing garbage", R"({"t":"click"} x)", {}},
      {"array", R"([{"t":"click"}])", {}},
      {"string", R"("click")", {}},
      {"null", "null", {}},
      {"empty", "", {}},
      {"bad byte outside strings", "{\"t\":\"click\"\xFF}", {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(InputMessages, QualityCallsOnlyForKnownValues) {
  struct Q {
    std::string msg;
    std::vector<std::string> want;
  };
  const Q cases[] = {
      {R"({"t":"quality","q":"hd"})", {"hd"}},
      {R"({"t":"quality","q":"saver"})", {"saver"}},
      {R"({"t":"quality","Q":"saver"})", {"saver"}},
      {R"({"t":"quality","q":"HD"})", {}},
      {R"({"t":"quality","q":"hd "})", {}},
      {R"({"t":"quality","q":""})", {}},
      {R"({"t":"quality"})", {}},
      {R"({"t":"quality","q":1})", {}},
      {R"({"t":"Quality","q":"hd"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    const Sent s = run(c.msg);
    EXPECT_EQ(s.qualities, c.want);
    EXPECT_TRUE(s.calls.empty());
  }
  // A missing callback is not called.
  handleInput(R"({"t":"quality","q":"hd"})", nullptr,
              [](const std::vector<rawInput>&) { ADD_FAILURE() << "quality sends no records"; });
}

TEST(InputMessages, ClipboardTextFromThePhone) {
  struct Piece {
    std::string text;
    bool more, paste;
    bool operator==(const Piece&) const = default;
  };
  struct C {
    std::string msg;
    std::vector<Piece> want;
  };
  const std::string longest(kClipPieceBytes, 'a');
  const C cases[] = {
      {R"({"t":"clip","text":"hello"})", {{"hello", false, false}}},
      {R"({"t":"clip","text":"h\u00e9 \ud83d\ude00","paste":true})",
       {{"h\xC3\xA9 \xF0\x9F\x98\x80", false, true}}},
      {R"({"t":"clip","text":"part","more":true})", {{"part", true, false}}},
      {R"({"t":"clip","text":""})", {{"", false, false}}},
      {R"({"t":"clip","TEXT":"any case","Paste":true,"MORE":false})", {{"any case", false, true}}},
      {R"({"t":"clip","text":"x","paste":"yes"})", {}},  // a wrong type spoils the message
      {R"({"t":"clip","text":"x","more":1})", {}},
      {R"({"t":"clip","text":5})", {}},
      {R"({"t":"clip"})", {{"", false, false}}},
      {R"({"t":"clip","text":")" + longest + R"("})", {{longest, false, false}}},
      {R"({"t":"clip","text":")" + longest + R"(b"})", {}},  // one byte over a piece
      {R"({"t":"Clip","text":"x"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg.substr(0, 60));
    std::vector<Piece> got;
    InputContext ctx;
    ctx.send = [](const std::vector<rawInput>&) { ADD_FAILURE() << "no records"; };
    ctx.setClip = [&](const std::string& text, bool more, bool paste) {
      got.push_back({text, more, paste});
    };
    handleInput(c.msg, ctx);
    EXPECT_EQ(got, c.want);
  }
  // The paste shortcut: Ctrl down, V down, V up, Ctrl up.
  const auto keys = pasteShortcut();
  ASSERT_EQ(keys.size(), 4u);
  const uint16_t vks[] = {17, 'V', 'V', 17};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(keys[i].U.ki.wVk, vks[i]);
    EXPECT_EQ((keys[i].U.ki.dwFlags & 0x0002) != 0, i >= 2);
  }
}

TEST(ClipPieces, JoinedAgainTheyAreTheTextAndNoneSplitsACharacter) {
  std::string cjk;  // 3 bytes a character: 8192 is no multiple of 3
  for (uint32_t cp = 0x4E00; cp < 0x4E00 + 9000; ++cp) {
    cjk += static_cast<char>(0xE0 | (cp >> 12));
    cjk += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    cjk += static_cast<char>(0x80 | (cp & 0x3F));
  }
  const std::string cases[] = {"",
                               "short",
                               std::string(kClipPieceBytes, 'a'),
                               std::string(kClipPieceBytes + 1, 'a'),
                               cjk,
                               std::string(kMaxClipBytes, 'z')};
  for (const auto& text : cases) {
    SCOPED_TRACE(text.size());
    const auto pieces = clipPieces(text);
    ASSERT_FALSE(pieces.empty());
    std::string joined;
    ClipAssembler a;
    std::optional<std::string> whole;
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LE(pieces[i].size(), kClipPieceBytes);
      if (!pieces[i].empty() && i + 1 < pieces.size()) {
        EXPECT_NE(static_cast<unsigned char>(pieces[i + 1][0]) & 0xC0, 0x80) << "piece " << i;
      }
      joined += pieces[i];
      whole = a.add(pieces[i], i + 1 < pieces.size());
      if (i + 1 < pieces.size()) {
        EXPECT_FALSE(whole);
      }
    }
    EXPECT_EQ(joined, text);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, text);
  }
}

TEST(ClipAssembler, ATextOverTheLimitIsDroppedWholeAndTheNextComesThrough) {
  ClipAssembler a;
  const std::string piece(kClipPieceBytes, 'p');
  for (size_t i = 0; i < kMaxClipBytes / kClipPieceBytes; ++i) EXPECT_FALSE(a.add(piece, true));
  EXPECT_FALSE(a.add("x", false));  // one byte over: nothing of it
  auto next = a.add("next", false);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "next");
  // Exactly at the limit is whole.
  for (size_t i = 0; i + 1 < kMaxClipBytes / kClipPieceBytes; ++i) EXPECT_FALSE(a.add(piece, true));
  auto full = a.add(piece, false);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kMaxClipBytes);
}

TEST(InputMessages, MonitorListAndChoice) {
  struct M {
    std::string msg;
    int lists;
    std::vector<int64_t> chosen;
  };
  const M cases[] = {
      {R"({"t":"monitors"})", 1, {}},
      {R"({"t":"monitors","i":"x"})", 1, {}},  // "i" is only read for a choice
      {R"({"t":"Monitors"})", 0, {}},
      {R"({"t":"monitor","i":1})", 0, {1}},
      {R"({"t":"monitor","I":0})", 0, {0}},
      {R"({"t":"monitor","i":-4})", 0, {-4}},
      {R"({"t":"monitor","i":9223372036854775807})", 0, {9223372036854775807}},
      {R"({"t":"monitor","i":9223372036854775808})", 0, {}},
      {R"({"t":"monitor","i":1.5})", 0, {}},
      {R"({"t":"monitor","i":"1"})", 0, {}},
      {R"({"t":"monitor","i":null})", 0, {}},
      {R"({"t":"monitor"})", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    int lists = 0;
    std::vector<int64_t> chosen;
    InputContext ctx;
    ctx.listMonitors = [&] { ++lists; };
    ctx.chooseMonitor = [&](int64_t i) { chosen.push_back(i); };
    ctx.send = [](const std::vector<rawInput>&) { ADD_FAILURE() << "no records"; };
    handleInput(c.msg, ctx);
    EXPECT_EQ(lists, c.lists);
    EXPECT_EQ(chosen, c.chosen);
  }
  // Without callbacks nothing happens (and nothing is sent).
  InputContext none;
  none.send = [](const std::vector<rawInput>&) { ADD_FAILURE() << "no records"; };
  handleInput(R"({"t":"monitor","i":1})", none);
  handleInput(R"({"t":"monitors"})", none);
}

// Where the X server and Windows put an absolute value v over n pixels.
long long pixelOf(int32_t v, int n) {
  return static_cast<long long>(v) * n / 65536;
}

TEST(PointerMapping, CornersOfTheChosenMonitorLandOnItsCorners) {
  struct Row {
    const char* what;
    PointerArea area;
    double x, y;
    long long wantX, wantY;  // desktop pixel, from the desktop's origin
  } rows[] = {
      {"right half, top-left", {1920, 0, 1920, 1080, 0, 0, 3840, 1080}, 0, 0, 1920, 0},
      {"right half, bottom-right", {1920, 0, 1920, 1080, 0, 0, 3840, 1080}, 1, 1, 3839, 1079},
      {"right half, centre", {1920, 0, 1920, 1080, 0, 0, 3840, 1080}, 0.5, 0.5, 2880, 540},
      {"left half, bottom-right", {0, 0, 1920, 1080, 0, 0, 3840, 1080}, 1, 1, 1919, 1079},
      {"clamped beyond the picture", {1920, 0, 1920, 1080, 0, 0, 3840, 1080}, -2, 9, 1920, 1079},
      {"monitor left of the primary",
       {-1600, -900, 1600, 900, -1600, -900, 3520, 1980},
       0,
       0,
       0,
       0},
      {"primary right of it", {0, 0, 1920, 1080, -1600, -900, 3520, 1980}, 0, 0, 1600, 900},
      {"primary right of it, far corner",
       {0, 0, 1920, 1080, -1600, -900, 3520, 1980},
       1,
       1,
       3519,
       1979},
      {"odd sizes", {1366, 0, 1023, 767, 0, 0, 2389, 768}, 1, 1, 2388, 766},
  };
  for (const auto& c : rows) {
    SCOPED_TRACE(c.what);
    const PointerRecord r = pointerRecord(c.x, c.y, c.area);
    EXPECT_EQ(r.flags, 0xC001u);  // move, absolute, over the whole desktop
    EXPECT_EQ(pixelOf(r.dx, c.area.deskW), c.wantX) << r.dx;
    EXPECT_EQ(pixelOf(r.dy, c.area.deskH), c.wantY) << r.dy;
  }
  // The worked values: the right half's origin is half the scale.
  const PointerRecord o = pointerRecord(0, 0, {1920, 0, 1920, 1080, 0, 0, 3840, 1080});
  EXPECT_EQ(o.dx, 32768);
  EXPECT_EQ(o.dy, 0);
}

TEST(PointerMapping, EveryColumnOfAMonitorIsReachable) {
  const PointerArea a{1280, 0, 1280, 1024, 0, 0, 2560, 1024};
  for (int px = 0; px < a.w; ++px) {
    const double x = static_cast<double>(px) / (a.w - 1);
    const PointerRecord r = pointerRecord(x, 0, a);
    ASSERT_EQ(pixelOf(r.dx, a.deskW), a.x + px) << px;
  }
}

TEST(PointerMapping, NoAreaKeepsThePrimaryDisplayScale) {
  const PointerRecord r = pointerRecord(0.5, 1, PointerArea{});
  EXPECT_EQ(r.dx, 32767);
  EXPECT_EQ(r.dy, 65535);
  EXPECT_EQ(r.flags, 0x8001u);
  // A "move" through the channel uses the area it is given.
  InputContext ctx;
  std::vector<rawInput> got;
  ctx.area = {1920, 0, 1920, 1080, 0, 0, 3840, 1080};
  ctx.send = [&](const std::vector<rawInput>& recs) { got = recs; };
  handleInput(R"({"t":"move","x":0,"y":0})", ctx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].U.mi.dx, 32768);
  EXPECT_EQ(got[0].U.mi.dwFlags, 0xC001u);
}

TEST(InputKeys, EveryKeyNameInAnyCase) {
  struct K {
    const char* name;
    uint16_t code;
  };
  const K names[] = {
      {"return", 13}, {"back", 8},   {"tab", 9},      {"escape", 27}, {"space", 32}, {"left", 37},
      {"up", 38},     {"right", 39}, {"down", 40},    {"delete", 46}, {"home", 36},  {"end", 35},
      {"prior", 33},  {"next", 34},  {"control", 17}, {"shift", 16},  {"menu", 18},  {"alt", 18},
      {"lwin", 91},   {"f4", 115},   {"f5", 116},
  };
  for (const auto& k : names) {
    std::string upper = k.name;
    for (auto& ch : upper) ch = static_cast<char>(ch - ('a' <= ch && ch <= 'z' ? 32 : 0));
    std::string mixed = upper;
    mixed[0] = k.name[0];
    for (const std::string& n : {std::string(k.name), upper, mixed}) {
      SCOPED_TRACE(n);
      EXPECT_EQ(vkOf(n), std::optional<uint16_t>(k.code));
    }
  }
}

TEST(InputKeys, LettersDigitsAndMisses) {
  struct K {
    std::string name;
    std::optional<uint16_t> code;
  };
  const K cases[] = {
      {"A", 65},
      {"z", 90},
      {"0", 48},
      {"9", 57},
      {"\xC4\xB1", 73},      // dotless i: its capital is I
      {"\xC5\xBFpace", 32},  // long s: its capital is S
      {"", std::nullopt},
      {"F1", std::nullopt},
      {"F12", std::nullopt},
      {"RCONTROL", std::nullopt},
      {"RETURN ", std::nullopt},
      {" ", std::nullopt},
      {"\xC3\xA9", std::nullopt},
      {"ESC", std::nullopt},
      {"\xFF", std::nullopt},
      {std::string("A\0", 2), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vkOf(c.name), c.code);
  }
}

TEST(InputKeys, ExtendedFlagOnlyForNavigationKeys) {
  for (int code : {37, 38, 39, 40, 46, 36, 35, 33, 34, 91}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(keyFlags(static_cast<uint16_t>(code), false), 0x0001u);
    EXPECT_EQ(keyFlags(static_cast<uint16_t>(code), true), 0x0003u);
  }
  for (int code : {13, 8, 9, 27, 32, 17, 16, 18, 115, 116, 65, 48, 92, 45}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(keyFlags(static_cast<uint16_t>(code), false), 0x0000u);
    EXPECT_EQ(keyFlags(static_cast<uint16_t>(code), true), 0x0002u);
  }
}

TEST(InputKeys, Clamp) {
  const std::pair<double, double> cases[] = {
      {-3, 0},
      {-0.0, 0},
      {0, 0},
      {0.25, 0.25},
      {1, 1},
      {1.0000001, 1},
      {7, 1},
      {std::numeric_limits<double>::infinity(), 1},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(clamp01(in), want);
  }
}

// The position the phone is told comes back to the same pixel once the phone sends it as a
// "move" (rounded as the phone rounds it) and the move is spread over the picture's pixels.
TEST(PointerPosition, EveryPixelComesBackThroughAMove) {
  const PixelRect pictures[] = {{0, 0, 1920, 1080},
                                {0, 0, 7, 3},
                                {1920, 0, 1280, 1024},
                                {-1280, 200, 1280, 720},
                                {0, 0, 7680, 2160}};
  for (const PixelRect& r : pictures) {
    SCOPED_TRACE(testing::Message() << r.x << "," << r.y << " " << r.w << "x" << r.h);
    const auto land = [](int32_t v, int origin, int size) {
      return origin + static_cast<int>(static_cast<int64_t>(v) * size / 65536);
    };
    for (int px = 0; px < r.w; ++px) {
      const int py = px % r.h;
      const auto xy = pictureXY(r, {r.x + px, r.y + py});
      ASSERT_TRUE(xy);
      const auto phone = [](double v) { return std::round(v * 1e5) / 1e5; };
      const std::string move = "{\"t\":\"move\",\"x\":" + std::to_string(phone(xy->first)) +
                               ",\"y\":" + std::to_string(phone(xy->second)) + "}";
      const Sent s = run(move);
      ASSERT_EQ(s.calls.size(), 1u) << move;
      rawInput rec;
      std::memcpy(&rec, s.calls[0][0].data(), sizeof rec);
      ASSERT_EQ(land(rec.U.mi.dx, r.x, r.w), r.x + px) << move;
      ASSERT_EQ(land(rec.U.mi.dy, r.y, r.h), r.y + py) << move;
    }
  }
}

TEST(PointerPosition, EdgesOutsideAndEmptyPictures) {
  struct Spot {
    const char* name;
    PixelRect r;
    std::pair<int, int> at;
    double x, y;
  } const cases[] = {
      {"top-left pixel", {0, 0, 100, 50}, {0, 0}, 0.005, 0.01},
      {"bottom-right pixel", {0, 0, 100, 50}, {99, 49}, 0.995, 0.99},
      {"centre", {0, 0, 100, 50}, {50, 25}, 0.505, 0.51},
      {"left of and above the picture", {100, 100, 100, 50}, {20, -5}, 0.005, 0.01},
      {"right of and below the picture", {100, 100, 100, 50}, {400, 151}, 0.995, 0.99},
      {"a picture right of the primary screen", {1920, 0, 100, 50}, {1970, 25}, 0.505, 0.51},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto xy = pictureXY(c.r, c.at);
    ASSERT_TRUE(xy);
    EXPECT_DOUBLE_EQ(xy->first, c.x);
    EXPECT_DOUBLE_EQ(xy->second, c.y);
  }
  EXPECT_FALSE(pictureXY({0, 0, 0, 1080}, {0, 0}));
  EXPECT_FALSE(pictureXY({0, 0, 1920, -1}, {0, 0}));
  EXPECT_EQ(pointerMessage({0, 0, 0, 0}, {5, 5}), "");
}

TEST(PointerPosition, MessageCarriesThePosition) {
  const auto m = nlohmann::json::parse(pointerMessage({0, 0, 200, 100}, {150, 25}));
  EXPECT_EQ(m, (nlohmann::json{{"t", "pointer"}, {"x", 0.7525}, {"y", 0.255}})) << m.dump();
}

}  // namespace
}  // namespace tovi
