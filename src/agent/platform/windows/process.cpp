// Child processes: an argument list quoted for the command line, hidden windows, a job per
// child that kills it and its own children with the agent or on kill().
#include "win.h"
// windows.h first.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common.h"
#include "platform.h"

namespace tovi {

using namespace win;

namespace {

// A bare program name is looked up in PATH only (never in the current folder);
// a name with a folder part is used as it is.
std::wstring resolveProgram(const std::wstring& name) {
  if (name.find_first_of(L"\\/:") != std::wstring::npos) return name;
  const DWORD n = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (n == 0) return {};
  std::wstring path(n, L'\0');
  path.resize(GetEnvironmentVariableW(L"PATH", path.data(), n));
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"')
      dir = dir.substr(1, dir.size() - 2);
    if (!dir.empty()) {
      std::wstring full = dir;
      if (!isSeparator(full.back())) full += L'\\';
      full += name;
      if (fileExists(full)) return full;
    }
    start = end + 1;
  }
  return {};
}

// Standard error kept per child: the last 64 KiB (a chatty encoder must not fill memory).
constexpr size_t kMaxStderr = 65536;
// How long standard error may stay open after the child's exit (a grandchild can hold it).
constexpr DWORD kStderrGraceMs = 1000;

// A job for one child and whatever it starts: TerminateJobObject ends them all, and
// closing its only handle, which happens when the agent ends in any way, kills them too.
// A browser the child starts through this layer breaks away, as on Linux it leaves the
// child's process group.
HANDLE makeChildJob() {
  HANDLE j = CreateJobObjectW(nullptr, nullptr);
  if (j == nullptr) return j;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
  if (!SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info)) {
    CloseHandle(j);
    return nullptr;
  }
  return j;
}

void closeIf(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

HANDLE openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

// A pipe whose write end the child inherits; the read end stays with the agent.
bool makeOutPipe(HANDLE& readEnd, HANDLE& writeEnd) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return false;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  return true;
}

// The same for standard error, whose read end is overlapped so that the reading can be
// given up while a grandchild still holds the write end.
bool makeErrPipe(HANDLE& readEnd, HANDLE& writeEnd) {
  static std::atomic<unsigned> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\tovi-err-" + std::to_wstring(GetCurrentProcessId()) +
                            L"-" + std::to_wstring(++serial) + L"-" + widen(randB64(12));
  readEnd = CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      nullptr);
  if (readEnd == INVALID_HANDLE_VALUE) {
    readEnd = nullptr;
    return false;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  writeEnd = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (writeEnd == INVALID_HANDLE_VALUE) {
    writeEnd = nullptr;
    closeIf(readEnd);
    return false;
  }
  return true;
}

class WinChild final : public ChildProcess {
 public:
  WinChild(HANDLE process, HANDLE job, HANDLE out, HANDLE err)
      : process_(process), job_(job), out_(out) {
    if (err != nullptr) {
      stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      errThread_ = std::thread([this, err] { collect(err); });
    }
  }
  ~WinChild() override {
    kill();
    wait();
    closeIf(out_);
    closeIf(stop_);
    closeIf(job_);
    closeIf(process_);
  }
  WinChild(const WinChild&) = delete;
  WinChild& operator=(const WinChild&) = delete;

  long read(uint8_t* buf, size_t n) override {
    if (out_ == nullptr) return -1;
    const DWORD want = n > 1u << 30 ? DWORD{1u << 30} : static_cast<DWORD>(n);
    DWORD got = 0;
    if (!ReadFile(out_, buf, want, &got, nullptr))
      return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    return static_cast<long>(got);
  }

  // Ends the child and, through its job, every process it started, also those it left
  // running when it ended by itself.
  void kill() override {
    std::lock_guard l(mu_);
    if (waited_) return;
    const bool running = WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
    const bool done = job_ != nullptr ? TerminateJobObject(job_, 1) != 0
                                      : running && TerminateProcess(process_, 1) != 0;
    if (running && done) killed_ = true;
  }

  int wait() override {
    std::lock_guard w(waitMu_);
    if (!waitDone_) {
      WaitForSingleObject(process_, INFINITE);
      DWORD code = 0;
      const bool known = GetExitCodeProcess(process_, &code) != 0;
      {
        std::lock_guard l(mu_);
        // What the child left running in its job ends with it.
        if (job_ != nullptr) TerminateJobObject(job_, 1);
        waited_ = true;
        status_ = (known && !killed_ && code <= static_cast<DWORD>(INT_MAX))
                      ? static_cast<int>(code)
                      : -1;
      }
      if (errThread_.joinable()) {
        // Standard error ends with the last process holding it; one outside the job may
        // keep it open for ever, so give it a short grace and stop reading then.
        std::unique_lock l(mu_);
        errDone_.wait_for(l, std::chrono::milliseconds(kStderrGraceMs), [&] { return errEof_; });
        l.unlock();
        SetEvent(stop_);
        errThread_.join();
      }
      waitDone_ = true;
    }
    std::lock_guard l(mu_);
    return status_;
  }

  std::string stderrText() override {
    std::lock_guard l(mu_);
    return errText_;
  }

 private:
  void collect(HANDLE err) {
    char buf[4096];
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    while (ov.hEvent != nullptr && stop_ != nullptr) {
      ResetEvent(ov.hEvent);
      DWORD n = 0;
      if (!ReadFile(err, buf, sizeof buf, nullptr, &ov) && GetLastError() != ERROR_IO_PENDING)
        break;
      HANDLE events[2] = {ov.hEvent, stop_};
      if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0) {
        CancelIo(err);
        GetOverlappedResult(err, &ov, &n, TRUE);
        break;
      }
      if (!GetOverlappedResult(err, &ov, &n, FALSE) || n == 0) break;
      std::lock_guard l(mu_);
      errText_.append(buf, n);
      if (errText_.size() > kMaxStderr) errText_.erase(0, errText_.size() - kMaxStderr);
    }
    if (ov.hEvent != nullptr) CloseHandle(ov.hEvent);
    CloseHandle(err);
    {
      std::lock_guard l(mu_);
      errEof_ = true;
    }
    errDone_.notify_all();
  }

  HANDLE process_;
  HANDLE job_;  // none for a child that must outlive the agent
  HANDLE out_;
  HANDLE stop_ = nullptr;  // set: stop reading standard error
  std::thread errThread_;
  std::mutex mu_;  // errText_, errEof_, killed_, waited_, status_
  std::condition_variable errDone_;
  std::mutex waitMu_;  // one waiter at a time
  std::string errText_;
  bool errEof_ = false;
  bool killed_ = false;
  bool waited_ = false;
  bool waitDone_ = false;
  int status_ = -1;
};

}  // namespace

namespace win {

// Starts app with the given command line. Only the handles in `inherit` reach
// the child, whatever other threads are creating at the same moment.
bool createProcess(const std::wstring& app, std::wstring cmd, DWORD flags, bool hidden, HANDLE in,
                   HANDLE out, HANDLE err, PROCESS_INFORMATION& pi, DWORD& error) {
  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (h == nullptr) continue;
    bool seen = false;
    for (HANDLE o : inherit) seen = seen || o == h;
    if (!seen) inherit.push_back(h);
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  if (hidden) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }
  std::vector<unsigned char> attrBuf;
  if (!inherit.empty()) {
    si.StartupInfo.dwFlags |= STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuf.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      error = GetLastError();
      return false;
    }
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      error = GetLastError();
      DeleteProcThreadAttributeList(list);
      return false;
    }
    si.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  cmd.push_back(L'\0');
  const BOOL ok =
      CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, inherit.empty() ? FALSE : TRUE,
                     flags, nullptr, nullptr, &si.StartupInfo, &pi);
  error = ok ? 0 : GetLastError();
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  return ok != 0;
}

}  // namespace win

StartResult startProcess(const ProcessLaunch& launch) {
  if (hasNul(launch.path)) return {nullptr, "exec: invalid argument"};
  for (const auto& a : launch.args)
    if (hasNul(a)) return {nullptr, "exec: invalid argument"};
  const std::wstring app = resolveProgram(widen(launch.path));
  if (app.empty())
    return {nullptr, "exec: \"" + launch.path + "\": executable file not found in %PATH%"};

  std::wstring cmd;
  appendWindowsArg(cmd, widen(launch.path));
  for (const auto& a : launch.args) appendWindowsArg(cmd, widen(a));

  HANDLE in = openNul(GENERIC_READ);
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  auto closeAll = [&] {
    for (HANDLE* h : {&in, &outRead, &outWrite, &errRead, &errWrite}) closeIf(*h);
  };
  const DWORD nulErr = in == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (in == INVALID_HANDLE_VALUE) {
    in = nullptr;
    closeAll();
    return {nullptr, "open NUL: " + errorText(nulErr)};
  }
  if (launch.pipeStdout ? !makeOutPipe(outRead, outWrite)
                        : (outWrite = openNul(GENERIC_WRITE)) == INVALID_HANDLE_VALUE) {
    const std::string err = "pipe: " + errorText(GetLastError());
    if (outWrite == INVALID_HANDLE_VALUE) outWrite = nullptr;
    closeAll();
    return {nullptr, err};
  }
  if (launch.captureStderr ? !makeErrPipe(errRead, errWrite)
                           : (errWrite = openNul(GENERIC_WRITE)) == INVALID_HANDLE_VALUE) {
    const std::string err = "pipe: " + errorText(GetLastError());
    if (errWrite == INVALID_HANDLE_VALUE) errWrite = nullptr;
    closeAll();
    return {nullptr, err};
  }

  // A child that dies with the agent starts suspended until it is in its job, so not
  // even its first instructions run outside it; one that must outlive the agent (a
  // browser) has no job.
  HANDLE job = launch.dieWithAgent ? makeChildJob() : nullptr;
  DWORD flags = launch.dieWithAgent ? DWORD{CREATE_SUSPENDED} : DWORD{0};
  if (launch.hidden) flags |= kCreateNoWindow;
  PROCESS_INFORMATION pi{};
  DWORD err = 0;
  // One that must outlive the agent leaves any job this process is in, where it may.
  bool ok = !launch.dieWithAgent && createProcess(app, cmd, flags | CREATE_BREAKAWAY_FROM_JOB,
                                                  launch.hidden, in, outWrite, errWrite, pi, err);
  if (!ok) ok = createProcess(app, cmd, flags, launch.hidden, in, outWrite, errWrite, pi, err);
  // The child's ends belong to the child now; without closing them here the
  // pipes would never report their end.
  closeIf(in);
  closeIf(outWrite);
  closeIf(errWrite);
  if (!ok) {
    closeIf(outRead);
    closeIf(errRead);
    closeIf(job);
    return {nullptr, "fork/exec " + narrow(app) + ": " + errorText(err)};
  }
  if (launch.dieWithAgent) {
    if (job != nullptr && !AssignProcessToJobObject(job, pi.hProcess)) closeIf(job);
    ResumeThread(pi.hThread);
  }
  CloseHandle(pi.hThread);
  return {std::make_unique<WinChild>(pi.hProcess, job, outRead, errRead), ""};
}

}  // namespace tovi
