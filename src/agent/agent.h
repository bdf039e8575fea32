// Process-level helpers of the agent: flags, the data folder, version.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovi {

inline constexpr const char* kAgentVersion = TOVI_VERSION;

struct Flags {
  bool panel = false;
  bool pair = false;
  bool headless = false;
  // -hub URL: the hub address to store as "hub" in config.json ("" clears it); unset when
  // the flag is not given.
  std::optional<std::string> hub;
};

enum class FlagResult { ok, help, bad };
// Parses the arguments after the program name the way Go's flag package does.
// On help or bad, `usage` receives the text for standard error.
FlagResult parseFlags(const std::vector<std::string>& args, Flags& out, std::string& usage);

// Absolute path of the data folder "ToviRemote" (created 0700 if missing).
std::string dataDir();

}  // namespace tovi
