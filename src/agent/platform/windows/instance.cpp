// One agent per logon session (a named mutex), and DPI awareness.
#include "win.h"
// windows.h first.

#include "platform.h"

namespace tovi {

using namespace win;

bool singleInstance(const std::string& /*lockDir: the mutex needs no folder*/) {
  auto create = procCreateMutexW.get();
  if (create == nullptr) return true;
  HANDLE h = create(nullptr, FALSE, kMutexName);
  const DWORD err = GetLastError();
  if (h == nullptr) return true;  // no mutex: run as if alone
  // The handle stays open for the life of the process.
  return err != kErrorAlreadyExists;
}

void setDPIAware() {
  if (auto ctx = procSetDpiContext.get();
      ctx != nullptr && ctx(reinterpret_cast<void*>(kDpiPerMonitorAwareV2)) != 0)
    return;
  if (auto old = procSetDpiAware.get(); old != nullptr) old();
}

void prepareDesktop() {}  // nothing process-wide to set up on Windows

}  // namespace tovi
