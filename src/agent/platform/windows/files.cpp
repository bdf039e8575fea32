// Files private to the user, the data folder's base, the executable's folder, the host name.
#include "win.h"
// windows.h first.
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <cstdio>
#include <vector>

#include "platform.h"

namespace tovi {

using namespace win;

namespace {

// A security descriptor that gives the current user alone full access (for a
// folder, inherited by everything created in it): the counterpart of modes 0700
// and 0600.
class PrivateSecurity {
 public:
  explicit PrivateSecurity(bool folder) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    wchar_t* sid = nullptr;
    if (size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      const std::wstring sddl =
          std::wstring(folder ? L"D:P(A;OICI;FA;;;" : L"D:P(A;;FA;;;") + sid + L")";
      LocalFree(sid);
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_,
                                                                nullptr))
        sd_ = nullptr;
    }
    CloseHandle(token);
  }
  ~PrivateSecurity() {
    if (sd_ != nullptr) LocalFree(sd_);
  }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;

  // Null (the inherited default) when the descriptor could not be built.
  SECURITY_ATTRIBUTES* attrs() {
    if (sd_ == nullptr) return nullptr;
    sa_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd_, FALSE};
    return &sa_;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES sa_{};
};

}  // namespace

void makePrivateDirs(const std::string& path) {
  const std::wstring w = widen(path);
  if (w.empty() || hasNul(path)) return;
  PrivateSecurity sec(true);
  // Every prefix that ends before a separator, then the whole path. Existing
  // folders (drive roots, the user's profile) are left as they are.
  for (size_t i = 1; i <= w.size(); ++i) {
    if (i < w.size() && !isSeparator(w[i])) continue;
    const std::wstring prefix = w.substr(0, i);
    if (prefix.back() == L':' || isSeparator(prefix.back())) continue;
    const DWORD a = GetFileAttributesW(prefix.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) continue;
    CreateDirectoryW(prefix.c_str(), sec.attrs());
  }
}

std::FILE* openPrivateAppend(const std::string& path) {
  if (hasNul(path)) return nullptr;
  PrivateSecurity sec(false);
  HANDLE h = CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, sec.attrs(),
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = _fdopen(fd, "ab");
  if (f == nullptr) _close(fd);  // closes the handle too
  return f;
}

std::string writePrivateFile(const std::string& path, std::string_view data) {
  if (hasNul(path)) return "open " + path + ": invalid argument";
  PrivateSecurity sec(false);
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                         sec.attrs(), CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "open " + path + ": " + errorText(GetLastError());
  size_t off = 0;
  while (off < data.size()) {
    const size_t left = data.size() - off;
    const DWORD chunk = left > (1u << 30) ? DWORD{1u << 30} : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!WriteFile(h, data.data() + off, chunk, &n, nullptr) || n == 0) {
      std::string err = "write " + path + ": " + errorText(GetLastError());
      CloseHandle(h);
      return err;
    }
    off += n;
  }
  const bool flushed = FlushFileBuffers(h) != 0;
  const DWORD flushErr = flushed ? 0 : GetLastError();
  if (!CloseHandle(h) || !flushed)
    return "write " + path + ": " + errorText(flushed ? GetLastError() : flushErr);
  return "";
}

std::string replaceFile(const std::string& from, const std::string& to) {
  if (hasNul(from) || hasNul(to)) return "rename " + from + ": invalid argument";
  // Write-through: the rename is on the disk when the call returns.
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return "rename " + from + ": " + errorText(GetLastError());
  return "";
}

std::string exeDir() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
  const size_t cut = buf.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return "";
  return narrow(std::wstring_view(buf).substr(0, cut));
}

std::string defaultDataBase() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  if (n == 0 || n > MAX_PATH + 1) return "";
  std::wstring dir(buf, n);
  // "C:\Users\me\AppData\Local\Temp\" without its final separator (a root keeps it).
  while (dir.size() > 3 && isSeparator(dir.back())) dir.pop_back();
  return narrow(dir);
}

std::string osHostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
  if (size == 0) return "";
  std::wstring name(size, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &size)) return "";
  name.resize(size);
  return narrow(name);
}

std::string ffmpegExeName() {
  return "ffmpeg.exe";
}

}  // namespace tovi
