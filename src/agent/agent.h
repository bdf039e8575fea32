// Process-level helpers of the agent: flags, the data folder, version.
#pragma once

#include <string>
#include <vector>

namespace tovi {

inline constexpr const char* kAgentVersion = TOVI_VERSION;

struct Flags {
  bool panel = false;
  bool pair = false;
  bool headless = false;
};

enum class FlagResult { ok, help, bad };
// Parses the arguments after the program name the way Go's flag package does.
// On help or bad, `usage` receives the text for standard error.
FlagResult parseFlags(const std::vector<std::string>& args, Flags& out, std::string& usage);

// Absolute path of the data folder "ToviRemote" (created 0700 if missing).
std::string dataDir();

}  // namespace tovi
