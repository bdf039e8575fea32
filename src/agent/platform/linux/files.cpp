// Files private to the user, the data folder's base, the executable's folder, the host name.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "linux.h"
#include "platform.h"

namespace tovi {

namespace lx {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  return (v && *v) ? std::string(v) : fallback;
}

std::string homeDir() {
  std::string home = envOr("HOME", "");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::array<char, 4096> buf{};
  // getpwuid_r returns 0 with a null res when the user has no entry, so both are checked. pw_dir
  // points into buf and is copied into the returned string before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return res->pw_dir;
  return "/";
}

}  // namespace lx

using lx::envOr;
using lx::homeDir;

// For "/a/b" this tries "/", "/a" and "/a/b" in turn. Errors are ignored, so existing folders are
// passed over with their modes unchanged, and a real failure shows only when a file is opened
// there.
void makePrivateDirs(const std::string& path) {
  std::filesystem::path p;
  for (const auto& part : std::filesystem::path(path)) {
    p /= part;
    ::mkdir(p.c_str(), 0700);
  }
}

// Mode 0600 applies only when the file is created. The returned stream owns the descriptor, and
// the caller closes it with fclose.
std::FILE* openPrivateAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "a");
  if (!f) ::close(fd);
  return f;
}

// Returns "" on success, else the error text. The old content is truncated first, so a failure
// midway leaves an incomplete file.
std::string writePrivateFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  ::fchmod(fd, 0600);
  size_t off = 0;
  // write may take only part of the data or be interrupted by a signal; the loop goes on from off.
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string err = "write " + path + ": " + std::strerror(errno);
      ::close(fd);
      return err;
    }
    off += static_cast<size_t>(n);
  }
  const bool synced = ::fsync(fd) == 0;
  // Saved because close may overwrite errno.
  const int syncErr = errno;
  const bool closed = ::close(fd) == 0;  // on every path
  if (!synced || !closed) return "write " + path + ": " + std::strerror(synced ? errno : syncErr);
  return "";
}

// Within one file system rename swaps the file in one step, so a reader of the target finds either
// the old or the new content. An error starting with "sync" comes after the swap: the new file is
// then already in place.
std::string replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return "rename " + from + ": " + std::strerror(errno);
  // The new name is durable only once the folder that holds it is.
  const std::string folder = std::filesystem::path(to).parent_path().string();
  const int dfd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return "sync " + folder + ": " + std::strerror(errno);
  const bool synced = ::fsync(dfd) == 0;
  const int syncErr = errno;
  ::close(dfd);
  if (!synced) return "sync " + folder + ": " + std::strerror(syncErr);
  return "";
}

std::string exeDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return p.parent_path().string();
}

std::string defaultDataBase() {
  std::string base = envOr("XDG_DATA_HOME", "");
  // A relative XDG_DATA_HOME is ignored, as it would depend on the working directory.
  if (!base.empty() && base[0] == '/') return base;
  return homeDir() + "/.local/share";
}

std::string osHostName() {
  // gethostname need not end a truncated name with a zero; the last byte of the zeroed buffer is
  // kept out of its reach.
  std::array<char, HOST_NAME_MAX + 1> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "";
  return buf.data();
}

std::string ffmpegExeName() {
  return "ffmpeg";
}

}  // namespace tovi
