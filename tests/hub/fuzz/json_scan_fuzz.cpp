// The checking JSON reader against nlohmann's parser: both accept the same texts (nlohmann
// refuses numbers beyond a double's range, which are relayed untouched, and reads a NUL byte as
// the end of its input), and every member
// handed out reads back as the reference's value of that member.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "json_scan.h"

namespace {

// nlohmann accepts the text as an object nested at most kMaxJsonDepth deep; "overflow" when it
// refused a number too large for a double.
bool reference(const std::string& text, nlohmann::json& out, bool& overflow) {
  int deepest = 0;
  overflow = false;
  try {
    out = nlohmann::json::parse(text, [&](int d, nlohmann::json::parse_event_t e, nlohmann::json&) {
      if (e == nlohmann::json::parse_event_t::object_start ||
          e == nlohmann::json::parse_event_t::array_start) {
        deepest = std::max(deepest, d + 1);
      }
      return true;
    });
  } catch (const nlohmann::json::out_of_range&) {
    overflow = true;
    return false;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return out.is_object() && deepest <= hub::kMaxJsonDepth;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json ref;
  bool overflow = false;
  const bool want = reference(text, ref, overflow);
  // nlohmann skips a byte order mark in front; the hub's frames never carry one.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return 0;
  const bool got = hub::scanObject(text, nullptr, nullptr, 0);
  // nlohmann also ends its input at a NUL byte outside a string; the reader refuses those.
  const bool nul = text.find('\0') != std::string::npos;
  if (got != want && !(got && overflow) && !(want && nul)) std::abort();
  if (!want || !got) return 0;
  static constexpr std::string_view names[] = {"t", "m", "a", ""};
  hub::JsonMember f[4];
  if (!hub::scanObject(text, names, f)) return 0;  // a name given twice
  for (size_t i = 0; i < 4; ++i) {
    const auto it = ref.find(std::string(names[i]));
    if (!f[i].found()) {
      if (it != ref.end()) std::abort();
      continue;
    }
    if (it == ref.end()) std::abort();
    if (f[i].kind == hub::JsonKind::string) {
      if (!it->is_string() || it->get<std::string>() != *f[i].str()) std::abort();
    } else if (nlohmann::json::parse(f[i].raw) != *it) {
      std::abort();
    }
  }
  return 0;
}
