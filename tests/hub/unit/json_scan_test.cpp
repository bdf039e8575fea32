// The checking JSON reader: what it accepts (held against nlohmann's parser, the reference the
// hub used before), the members it hands out, and the relay of "m" byte for byte.
#include "json_scan.h"

#include "hub_fixture.h"

namespace hub_test {
namespace {

// The reference: nlohmann accepts the text, it is an object, and nests at most 32 deep.
bool referenceAccepts(const std::string& text) {
  int depth = 0, deepest = 0;
  const auto j = json::parse(
      text,
      [&](int d, json::parse_event_t e, json&) {
        if (e == json::parse_event_t::object_start || e == json::parse_event_t::array_start) {
          depth = d + 1;
          deepest = std::max(deepest, depth);
        }
        return true;
      },
      false);
  return !j.is_discarded() && j.is_object() && deepest <= kMaxJsonDepth;
}

bool scans(const std::string& text) {
  return scanObject(text, nullptr, nullptr, 0);
}

TEST(JsonScan, AcceptsExactlyWhatTheReferenceParserAccepts) {
  const std::string deep31 = std::string(31, '[') + std::string(31, ']');
  const std::string deep32 = std::string(32, '[') + std::string(32, ']');
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {" \t\r\n{ } \n", true},
      {R"({"a":1,"b":-0.5e+10,"c":[true,false,null],"d":{"e":"f"}})", true},
      {R"({"s":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})", true},
      {"{\"s\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", true},
      {R"({"a":0,"b":10,"c":1.0,"d":1E5,"e":-1e-5})", true},
      {"{\"x\":" + deep31 + "}", true},      // 32 levels with the object
      {"{\"x\":" + deep32 + "}", false},     // 33
      {"{\"x\":\"" + deep32 + "\"}", true},  // brackets in a string do not nest
      // Not one object.
      {"", false},
      {"[]", false},
      {"\"s\"", false},
      {"1", false},
      {"{} {}", false},
      {"{}x", false},
      {"{", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {R"({"a":1 "b":2})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":[1 2]})", false},
      {R"({'a':1})", false},
      // Numbers.
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":+1})", false},
      {R"({"a":1e})", false},
      {R"({"a":-})", false},
      {R"({"a":0x10})", false},
      {R"({"a":NaN})", false},
      // Literals.
      {R"({"a":tru})", false},
      {R"({"a":nul})", false},
      {R"({"a":True})", false},
      // Strings: escapes, control characters, UTF-8.
      {R"({"a":"\x"})", false},
      {R"({"a":"\u12"})", false},
      {R"({"a":"\u12g4"})", false},
      {R"({"a":"\ud800"})", false},        // high surrogate alone
      {R"({"a":"\udc00"})", false},        // low surrogate alone
      {R"({"a":"\ud800\u0041"})", false},  // high surrogate, no low one
      {"{\"a\":\"tab\there\"}", false},
      {std::string("{\"a\":\"nul\0\"}", 10), false},
      {"{\"a\":\"\xc0\xaf\"}", false},          // overlong
      {"{\"a\":\"\xed\xa0\x80\"}", false},      // a surrogate in UTF-8
      {"{\"a\":\"\xf4\x90\x80\x80\"}", false},  // above U+10FFFF
      {"{\"a\":\"\xe2\x82\"}", false},          // cut short
      {"{\"a\":\"\x80\"}", false},              // a continuation byte alone
      {"{\"a\":\"abc", false},
      {"{\"a\":\"abcdefghijklmnop", false},  // cut short after a long plain run
      {"{\"a\xff\":1}", false},              // names are strings too
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scans(c.text), c.ok) << c.text;
    EXPECT_EQ(referenceAccepts(c.text), c.ok) << "reference: " << c.text;
  }
}

TEST(JsonScan, HandsOutTopLevelMembersAsTheyArrived) {
  const std::string text =
      R"({ "m" : {"t":"hello", "x":[1, 2]} , "t":"to", "n": 1.50, "sid":"a\"b", "inner":{"t":"no"}})";
  static constexpr std::string_view names[] = {"t", "m", "n", "sid", "absent"};
  JsonMember f[5];
  ASSERT_TRUE(scanObject(text, names, f));
  EXPECT_TRUE(f[0].is("to"));
  EXPECT_EQ(f[1].kind, JsonKind::object);
  EXPECT_EQ(f[1].raw, R"({"t":"hello", "x":[1, 2]})");
  EXPECT_EQ(f[2].kind, JsonKind::number);
  EXPECT_EQ(f[2].raw, "1.50");
  EXPECT_EQ(f[3].str(), "a\"b");
  EXPECT_TRUE(f[3].escaped);
  EXPECT_FALSE(f[4].found());
  EXPECT_EQ(f[4].str(), std::nullopt);
}

TEST(JsonScan, EscapedNamesAndValuesCompareByWhatTheySay) {
  static constexpr std::string_view names[] = {"t", "code"};
  JsonMember f[2];
  ASSERT_TRUE(scanObject(R"({"\u0074":"p\u0061ir","code":"\u00e9\ud83d\ude00"})", names, f));
  EXPECT_TRUE(f[0].is("pair"));
  EXPECT_FALSE(f[0].is("p\\u0061ir"));
  EXPECT_EQ(f[1].str(), "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonScan, AMemberItReadsNamedTwiceIsRefused) {
  static constexpr std::string_view names[] = {"t"};
  JsonMember f[1];
  EXPECT_FALSE(scanObject(R"({"t":"hello","t":"answer"})", names, f));
  EXPECT_FALSE(scanObject(R"({"t":"hello","\u0074":"answer"})", names, f));
  // Twice below the top level, or a name it does not read: left to the receiver.
  EXPECT_TRUE(scanObject(R"({"t":"x","m":{"t":1,"t":2},"y":1,"y":2})", names, f));
  EXPECT_TRUE(f[0].is("x"));
}

TEST(JsonScan, QuotedTextReadsBackAsItself) {
  for (std::string s : {std::string("plain"), std::string("q\"b\\s"), std::string("\x01\n\x1f"),
                        std::string("caf\xc3\xa9")}) {
    const std::string q = jsonQuote(s);
    EXPECT_EQ(json::parse(q).get<std::string>(), s);
  }
}

using Relay = HubFixture;

// "m" reaches the other side as the bytes that arrived: white space, escapes, member order,
// number spellings and members the hub does not know are kept.
TEST_F(Relay, MessagesPassByteForByte) {
  Peer a = agent(pcId(1));
  Peer p = boundPhone(pcId(1));
  const std::string hello = R"({ "keyId" : "K\u00e9", "t":"hello", "n":1.50e0, "x":[ {} ] })";
  core->phoneText(p.id, R"({"t":"to","m":)" + hello + "}");
  const std::string sid = sidOf(p);
  ASSERT_EQ(a.link->sent.size(), 1u);
  EXPECT_EQ(a.link->sent[0], R"({"t":"from","sid":")" + sid + R"(","m":)" + hello + "}");
  const std::string offer = "{\"sdp\":\"v=0\\r\\n\",  \"t\" :\"offer\",\"big\":1e400}";
  core->agentText(a.id, R"({"sid":")" + sid + R"(","t":"to","m":)" + offer + "}");
  ASSERT_EQ(p.link->sent.size(), 1u);
  EXPECT_EQ(p.link->sent[0], R"({"t":"from","m":)" + offer + "}");
}

// The type the hub checks is the one the agent reads: a message naming "t" twice is refused,
// so "answer" cannot ride on a "hello" past the one-answer-per-hello rule (or the other way).
TEST_F(Relay, ATypeNamedTwiceIsRefused) {
  Peer a = agent(pcId(1));
  Peer p = talkingPhone(a, pcId(1));
  const std::string sid = sidOf(p);
  core->phoneText(p.id, R"({"t":"to","m":{"t":"answer","t":"hello"}})");
  // The agent hears only that the phone left.
  EXPECT_EQ(a.link->take(), std::vector<json>({{{"t", "bye"}, {"sid", sid}}}));
  EXPECT_TRUE(p.link->closed);
  EXPECT_EQ(p.link->code, closeBad);
  Peer q = talkingPhone(a, pcId(1));
  core->phoneText(q.id, R"({"t":"to","t":"to","m":{"t":"hello"}})");
  EXPECT_TRUE(q.link->closed);
}

}  // namespace
}  // namespace hub_test
