/*
 * Turns the command-line arguments into a Flags value and finds the folder for the agent's data.
 * parseFlags walks the arguments from left to right, looks boolean switches up in the kFlags table
 * and sends the -hub text through hubValue, which trims and checks it. Accepted flags are written
 * to out at once, so those before a faulty one stay set when the result is bad or help.
 */
#include "agent.h"

#include <filesystem>

#include "common.h"
#include "platform.h"

namespace tovi {
namespace {

// One boolean switch. The member pointer selects the Flags field to set, so a new row in kFlags
// gets both parsing and a help line.
struct FlagDef {
  const char* name;
  const char* help;
  bool Flags::*field;
};

constexpr FlagDef kFlags[] = {
    {"headless", "no tray icon (testing)", &Flags::headless},
    {"pair", "open the panel with a new pairing code", &Flags::pair},
    {"panel", "open the control panel", &Flags::panel},
};

std::string usageText() {
  std::string u = "Usage of tovi-agent:\n";
  for (const auto& f : kFlags) {
    u += "  -";
    u += f.name;
    u += "\n    \t";
    u += f.help;
    u += "\n";
  }
  u += "  -hub string\n    \tstore this hub address (wss://, or ws:// on this machine) in "
       "config.json; empty clears it\n";
  return u;
}

// A -hub value: ws:// or wss:// with something after it, trailing slashes dropped; "" clears.
bool hubValue(std::string v, std::string& out) {
  while (!v.empty() && v.back() == '/') v.pop_back();
  const bool ws = v.rfind("ws://", 0) == 0 && v.size() > 5;
  const bool wss = v.rfind("wss://", 0) == 0 && v.size() > 6;
  if (!v.empty() && !ws && !wss) return false;
  for (char c : v) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and be refused
    // as control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
  }
  out = v;
  return true;
}

// Boolean values as Go's strconv.ParseBool reads them.
bool parseBool(const std::string& s, bool& v) {
  static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (s == y) return v = true, true;
  for (const char* n : no)
    if (s == n) return v = false, true;
  return false;
}

}  // namespace

FlagResult parseFlags(const std::vector<std::string>& args, Flags& out, std::string& usage) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag ends parsing
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      usage = "bad flag syntax: " + a + "\n" + usageText();
      return FlagResult::bad;
    }
    std::string value;
    bool hasValue = false;
    // Splits at the first '=', so later ones stay in the value. "-hub=" gives hasValue with empty
    // text, which clears the address.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      usage = usageText();
      return FlagResult::help;
    }
    if (name == "hub") {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          usage = "flag needs an argument: -hub\n" + usageText();
          return FlagResult::bad;
        }
        // Takes the next argument whatever it looks like: "-hub -panel" tries "-panel" as the
        // address and is refused.
        value = args[++i];
      }
      std::string hub;
      if (!hubValue(value, hub)) {
        usage = "invalid value \"" + value + "\" for flag -hub: a ws:// or wss:// address\n" +
                usageText();
        return FlagResult::bad;
      }
      out.hub = hub;
      continue;
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags)
      if (name == f.name) def = &f;
    if (!def) {
      usage = "flag provided but not defined: -" + name + "\n" + usageText();
      return FlagResult::bad;
    }
    // A bare switch means true. A value must follow '=': in "-panel false" the second word is a
    // separate argument and ends parsing.
    bool v = true;
    if (hasValue && !parseBool(value, v)) {
      usage =
          "invalid boolean value \"" + value + "\" for -" + name + ": parse error\n" + usageText();
      return FlagResult::bad;
    }
    out.*(def->field) = v;
  }
  return FlagResult::ok;
}

std::string dataDir() {
  std::string base = envText("LOCALAPPDATA");
  if (base.empty()) base = defaultDataBase();
  std::error_code ec;
  const std::string dir = textOf(std::filesystem::absolute(pathOf(base) / "ToviRemote", ec));
  makePrivateDirs(dir);
  return dir;
}

}  // namespace tovi
