// Stop requests: SIGTERM and SIGINT, turned into one call on a thread of its own through a
// pipe that the signal handler writes to (the handler itself does nothing else).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform.h"

namespace tovi {
namespace {

int stopPipe[2] = {-1, -1};

void onStopSignal(int) {
  const int saved = errno;
  const char c = 1;
  (void)!::write(stopPipe[1], &c, 1);  // non-blocking: a full pipe already holds a request
  errno = saved;
}

}  // namespace

std::string watchStopRequests(std::function<void()> onStop) {
  if (stopPipe[0] >= 0) return "stop requests are watched already";
  if (::pipe2(stopPipe, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
  ::fcntl(stopPipe[1], F_SETFL, ::fcntl(stopPipe[1], F_GETFL) | O_NONBLOCK);
  try {
    std::thread([fd = stopPipe[0], onStop = std::move(onStop)] {
      char c = 0;
      ssize_t n;
      do {
        n = ::read(fd, &c, 1);
      } while (n < 0 && errno == EINTR);
      if (n == 1) onStop();
    }).detach();
  } catch (const std::system_error& e) {
    return std::string("stop requests: ") + e.what();
  }
  // Installed after the thread exists, so that no request can come with nobody to take it.
  // A program that the agent starts gets the default actions back at its exec.
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT}) {
    if (::sigaction(sig, &sa, nullptr) != 0)
      return std::string("sigaction: ") + std::strerror(errno);
  }
  return "";
}

}  // namespace tovi
