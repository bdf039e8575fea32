// Child processes: fork and exec with an argument vector, never a shell.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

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

class LinuxChild final : public ChildProcess {
 public:
  LinuxChild(pid_t pid, int out, int err) : pid_(pid), out_(out) {
    if (err >= 0) {
      errThread_ = std::thread([this, err] {
        char buf[4096];
        for (;;) {
          const ssize_t n = ::read(err, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          std::lock_guard l(mu_);
          errText_.append(buf, static_cast<size_t>(n));
        }
        ::close(err);
      });
    }
  }
  ~LinuxChild() override {
    kill();
    wait();
    if (out_ >= 0) ::close(out_);
  }

  long read(uint8_t* buf, size_t n) override {
    if (out_ < 0) return -1;
    for (;;) {
      const ssize_t r = ::read(out_, buf, n);
      if (r < 0 && errno == EINTR) continue;
      return static_cast<long>(r);
    }
  }

  void kill() override {
    std::lock_guard l(mu_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  int wait() override {
    std::lock_guard w(waitMu_);
    if (!waited_) {
      int st = 0;
      pid_t r;
      do {
        r = ::waitpid(pid_, &st, 0);
      } while (r < 0 && errno == EINTR);
      {
        std::lock_guard l(mu_);
        reaped_ = true;
      }
      status_ = (r == pid_ && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
      if (errThread_.joinable()) errThread_.join();
      waited_ = true;
    }
    return status_;
  }

  std::string stderrText() override {
    std::lock_guard l(mu_);
    return errText_;
  }

 private:
  pid_t pid_;
  int out_;
  std::thread errThread_;
  std::mutex mu_;      // errText_, reaped_
  std::mutex waitMu_;  // one waiter at a time
  std::string errText_;
  bool reaped_ = false;
  bool waited_ = false;
  int status_ = -1;
};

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
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the agent
      if (::getppid() != parent) ::_exit(127);
    } else {
      ::setsid();
    }
    ::dup2(devNull, 0);
    ::dup2(launch.pipeStdout ? outPipe[1] : devNull, 1);
    ::dup2(launch.captureStderr ? errPipe[1] : devNull, 2);
    ::execve(program.c_str(), argv.data(), environ);
    const int e = errno;
    (void)!::write(execPipe[1], &e, sizeof e);
    ::_exit(127);
  }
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
  return {std::make_unique<LinuxChild>(pid, outPipe[0], errPipe[0]), ""};
}

}  // namespace tovi
