// Helpers shared by the files of the Linux platform layer (not part of the seam).
#pragma once

#include <string>
#include <vector>

namespace tovi::lx {

// The variable's value, or fallback when it is unset or empty.
std::string envOr(const char* name, const std::string& fallback);
// The user's home folder: $HOME, else the password database, else "/".
std::string homeDir();
// Resolves a bare program name through PATH; "" when not found.
std::string resolveProgram(const std::string& name);
// Starts a program detached from the agent (not waited for by the caller).
void spawnDetached(const std::string& program, const std::vector<std::string>& args);

}  // namespace tovi::lx
