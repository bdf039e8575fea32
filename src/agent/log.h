// The agent's one logger: lines "YYYY/MM/DD HH:MM:SS message" in local time.
#pragma once

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace tovi {

// Writes one log line; a newline is added when the message lacks one.
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Opens agent.log in dir (deleted first when larger than 5 MiB); falls back to
// standard error silently. Returns true when the file is used. While the agent runs, a
// file past 5 MiB is started again, and one deleted under it is created again.
bool setupLog(const std::string& dir);
// The line prefix for a moment, e.g. "2026/12/15 16:20:05 ".
std::string logPrefix(std::time_t t);
// Tests: receive every line (with prefix) instead of the file; empty restores.
void setLogSink(std::function<void(const std::string&)> sink);

constexpr long long kMaxLogBytes = 5242880;

// Text from a peer (a phone's name, an error text that quotes peer data) made safe for one
// log line: control characters (C0, DEL) written as \xNN, backslash as \\, and cut to at
// most maxBytes bytes of the original text (marked with "...").
std::string peerText(std::string_view s, size_t maxBytes = 200);

}  // namespace tovi
