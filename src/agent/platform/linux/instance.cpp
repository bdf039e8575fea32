// One agent per user: a lock file held for the process's life.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "linux.h"
#include "platform.h"

namespace tovi {

bool singleInstance(const std::string& lockDir) {
  const std::string runtime = lx::envOr("XDG_RUNTIME_DIR", "");
  const std::string path =
      runtime.empty() ? lockDir + "/agent.lock" : runtime + "/tovi-remote-agent.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;  // no lock possible: run as if alone
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    ::close(fd);
    return !held;
  }
  return true;  // the descriptor stays open, holding the lock for the process's life
}

void setDPIAware() {}

}  // namespace tovi
