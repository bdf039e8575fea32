#include "log.h"

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "common.h"
#include "platform.h"

namespace tovi {
namespace {

std::mutex logMu;
FILE* logOut = nullptr;  // null: standard error
std::string logPath;     // the file logOut writes to
uintmax_t logBytes = 0;  // its size as far as this process knows
std::function<void(const std::string&)> logSink;

// Opens logPath for appending and learns its size (logMu held).
void openLocked() {
  if (logOut) std::fclose(logOut);
  logOut = openPrivateAppend(logPath);
  std::error_code ec;
  const auto size = std::filesystem::file_size(pathOf(logPath), ec);
  logBytes = ec ? 0 : size;
}

// Keeps the file bounded and ours while the agent runs (logMu held): past the size limit
// it starts again, and a file deleted or replaced under us (a second start deletes a large
// one) is opened anew instead of writing on into a file nobody can see.
void checkFileLocked() {
  std::error_code ec;
  const auto size = std::filesystem::file_size(pathOf(logPath), ec);
  if (ec || size < logBytes) {
    openLocked();
  } else {
    logBytes = size;
  }
  if (logBytes > static_cast<uintmax_t>(kMaxLogBytes)) {
    if (logOut) std::fclose(logOut);
    logOut = nullptr;
    std::filesystem::remove(pathOf(logPath), ec);
    openLocked();
  }
}

}  // namespace

std::string logPrefix(std::time_t t) {
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);  // the Windows C runtime's reentrant form
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string msg(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(msg.data(), msg.size() + 1, fmt, ap2);
  va_end(ap2);
  std::string line = logPrefix(std::time(nullptr)) + msg;
  if (line.empty() || line.back() != '\n') line += '\n';

  std::lock_guard l(logMu);
  if (logSink) {
    logSink(line);
    return;
  }
  if (!logPath.empty()) checkFileLocked();
  FILE* out = logOut ? logOut : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  if (logOut) logBytes += line.size();
}

bool setupLog(const std::string& dir) {
  const std::string path = dir + "/agent.log";
  std::error_code ec;
  const auto size = std::filesystem::file_size(pathOf(path), ec);
  if (!ec && size > static_cast<std::uintmax_t>(kMaxLogBytes))
    std::filesystem::remove(pathOf(path), ec);
  std::lock_guard l(logMu);
  logPath = path;
  openLocked();
  if (!logOut) logPath.clear();  // standard error for good
  return logOut != nullptr;
}

void setLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard l(logMu);
  logSink = std::move(sink);
}

std::string peerText(std::string_view s, size_t maxBytes) {
  const bool cut = s.size() > maxBytes;
  if (cut) {
    s = s.substr(0, maxBytes);
    // Do not end inside a UTF-8 sequence.
    size_t start = s.size(), cont = 0;
    while (start > 0 && cont < 3 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) {
      --start;
      ++cont;
    }
    if (start > 0) {
      const auto lead = static_cast<unsigned char>(s[start - 1]);
      const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
      if (need > cont + 1) s = s.substr(0, start - 1);
    }
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += ch;
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace tovi
