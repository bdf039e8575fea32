// Child processes: fork and exec with an argument vector, never a shell.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "linux.h"
#include "platform.h"

extern char** environ;

namespace tovi {

namespace lx {

// Resolves a bare program name through PATH before fork, so the child only calls exec.
std::string resolveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string path = envOr("PATH", "/usr/local/bin:/usr/bin:/bin");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return "";
}

}  // namespace lx

namespace {

// Standard error kept per child: the last 64 KiB (a chatty encoder must not fill memory).
constexpr size_t kMaxStderr = 65536;
// How long standard error may stay open after the child's exit (a grandchild can hold it).
constexpr int kStderrGraceMs = 1000;

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int out, int err, bool ownGroup)
      : pid_(pid), out_(out), ownGroup_(ownGroup) {
    if (err >= 0) {
      stopFd_ = ::eventfd(0, EFD_CLOEXEC);
      errThread_ = std::thread([this, err] { collect(err); });
    }
  }
  ~LinuxChild() override {
    kill();
    wait();
    if (out_ >= 0) ::close(out_);
    if (stopFd_ >= 0) ::close(stopFd_);
  }

  long read(uint8_t* buf, size_t n) override {
    if (out_ < 0) return -1;
    for (;;) {
      const ssize_t r = ::read(out_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return static_cast<long>(r);
    }
  }

  // Kills the child's whole process group: a wrapper's own children go with it. The
  // child is reaped only under mu_, so its id (and its group's) cannot have been reused.
  void kill() override {
    std::lock_guard l(mu_);
    if (reaped_) return;
    if (ownGroup_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // also when the child has not made its group yet
  }

  int wait() override {
    std::lock_guard w(waitMu_);
    if (!waited_) {
      // Wait for the exit without reaping, so kill() never signals a reused id.
      siginfo_t info{};
      int r;
      do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
      } while (r < 0 && errno == EINTR);
      {
        std::lock_guard l(mu_);
        // What the child left running in its group ends with it (the leader is still
        // unreaped here, so the group's id is still its own).
        if (ownGroup_) ::kill(-pid_, SIGKILL);
        int st = 0;
        pid_t got;
        do {
          got = ::waitpid(pid_, &st, 0);
        } while (got < 0 && errno == EINTR);
        reaped_ = true;
        status_ = (got == pid_ && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
      }
      if (errThread_.joinable()) {
        // Standard error ends with the last process holding it; a grandchild may keep
        // it open for ever, so give it a short grace and stop reading then.
        std::unique_lock l(mu_);
        errDone_.wait_for(l, std::chrono::milliseconds(kStderrGraceMs), [&] { return errEof_; });
        l.unlock();
        const uint64_t one = 1;
        (void)!::write(stopFd_, &one, sizeof one);
        errThread_.join();
      }
      waited_ = true;
    }
    return status_;
  }

  std::string stderrText() override {
    std::lock_guard l(mu_);
    return errText_;
  }

 private:
  void collect(int err) {
    char buf[4096];
    for (;;) {
      pollfd fds[2] = {{err, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      const int n = ::poll(fds, stopFd_ >= 0 ? 2 : 1, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) break;
      const ssize_t r = ::read(err, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      std::lock_guard l(mu_);
      errText_.append(buf, static_cast<size_t>(r));
      if (errText_.size() > kMaxStderr) errText_.erase(0, errText_.size() - kMaxStderr);
    }
    ::close(err);
    {
      std::lock_guard l(mu_);
      errEof_ = true;
    }
    errDone_.notify_all();
  }

  pid_t pid_;
  int out_;
  int stopFd_ = -1;
  std::thread errThread_;
  bool ownGroup_;
  std::mutex mu_;  // errText_, errEof_, reaped_, status_
  std::condition_variable errDone_;
  std::mutex waitMu_;  // one waiter at a time
  std::string errText_;
  bool errEof_ = false;
  bool reaped_ = false;
  bool waited_ = false;
  int status_ = -1;
};

// In the child: closes every descriptor above 2 except keep (the exec-error pipe, which
// is close-on-exec itself). Only system calls: this runs between fork and exec.
void closeInheritedFds(int keep) {
  if (keep > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
  if (keep >= 3) {
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
  } else {
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
  }
}

}  // namespace

StartResult startProcess(const ProcessLaunch& launch) {
  const std::string program = lx::resolveProgram(launch.path);
  if (program.empty())
    return {nullptr, "exec: \"" + launch.path + "\": executable file not found in $PATH"};

  std::vector<std::string> argvStore;
  argvStore.push_back(launch.path);
  argvStore.insert(argvStore.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1}, execPipe[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {outPipe, errPipe, execPipe})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  if ((launch.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (launch.captureStderr && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
      ::pipe2(execPipe, O_CLOEXEC) != 0) {
    std::string err = std::string("pipe: ") + std::strerror(errno);
    closeAll();
    return {nullptr, err};
  }
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::string err = std::string("fork: ") + std::strerror(errno);
    closeAll();
    if (devNull >= 0) ::close(devNull);
    return {nullptr, err};
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    if (launch.dieWithAgent) {
      ::setpgid(0, 0);                     // a group of its own, so a kill reaches its children too
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the agent
      if (::getppid() != parent) ::_exit(127);
    } else {
      ::setsid();
    }
    ::dup2(devNull, 0);
    ::dup2(launch.pipeStdout ? outPipe[1] : devNull, 1);
    ::dup2(launch.captureStderr ? errPipe[1] : devNull, 2);
    // Only 0, 1 and 2 reach the program: no socket or file of the agent, whoever made it.
    closeInheritedFds(execPipe[1]);
    ::execve(program.c_str(), argv.data(), environ);
    const int e = errno;
    (void)!::write(execPipe[1], &e, sizeof e);
    ::_exit(127);
  }
  if (launch.dieWithAgent) ::setpgid(pid, pid);  // also here: no kill may come before it
  if (devNull >= 0) ::close(devNull);
  ::close(execPipe[1]);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(execPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(execPipe[0]);
  if (n > 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (outPipe[0] >= 0) ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    return {nullptr, "fork/exec " + program + ": " + std::strerror(childErr)};
  }
  return {std::make_unique<LinuxChild>(pid, outPipe[0], errPipe[0], launch.dieWithAgent), ""};
}

}  // namespace tovi
