// One agent per user: a lock file held for the process's life.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "linux.h"
#include "platform.h"

namespace tovi {

namespace {

enum class Lock { taken, held, unavailable };

// Takes an exclusive lock on path; the descriptor stays open for the process's life.
Lock lockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Lock::unavailable;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return held ? Lock::held : Lock::unavailable;
  }
  return Lock::taken;
}

}  // namespace

// Two locks: one beside config.json, so that one data folder never has two agents however
// they were started, and one in the login session's runtime folder when there is one.
bool singleInstance(const std::string& lockDir) {
  if (lockFile(lockDir + "/agent.lock") == Lock::held) return false;
  const std::string runtime = lx::envOr("XDG_RUNTIME_DIR", "");
  if (!runtime.empty() && lockFile(runtime + "/tovi-remote-agent.lock") == Lock::held) return false;
  return true;  // no lock possible at all: run as if alone
}

void setDPIAware() {}

}  // namespace tovi
