// A checking reader of JSON objects that builds no tree: it checks the whole text (well formed,
// nesting bounded, strings valid UTF-8) in one pass and hands out the top-level members it was
// asked for as the text that arrived, so a member can be relayed without being built again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace hub {

// JSON nesting deeper than this is refused.
constexpr int kMaxJsonDepth = 32;

enum class JsonKind : unsigned char { none, object, array, string, number, boolean, null };

// One member's value as it arrived (none: the object has no such member).
struct JsonMember {
  std::string_view raw;
  JsonKind kind = JsonKind::none;
  bool escaped = false;  // a string holding escapes (raw is its text between the quotes)

  bool found() const { return kind != JsonKind::none; }
  bool isObject() const { return kind == JsonKind::object; }
  // A string member equal to s (after unescaping).
  bool is(std::string_view s) const;
  // A string member, unescaped; nullopt for any other kind.
  std::optional<std::string> str() const;
};

// Checks that text is one JSON object and fills out[i] with its member names[i] (n names).
// False when the text is not one well-formed object, nests deeper than kMaxJsonDepth, or names
// one of the asked-for members twice (its readers could not agree which one counts).
bool scanObject(std::string_view text, const std::string_view* names, JsonMember* out, size_t n);

template <size_t N>
bool scanObject(std::string_view text, const std::string_view (&names)[N], JsonMember (&out)[N]) {
  return scanObject(text, names, out, N);
}

// The text of s as a JSON string, quotes included.
std::string jsonQuote(std::string_view s);

}  // namespace hub
