// Keep-awake: SetThreadExecutionState on a thread of its own.
#include "win.h"
// windows.h first.

#include <thread>

#include "platform.h"

namespace tovi {

using namespace win;

void keepAwake(AwakeQueue& q) {
  // One std::thread is one OS thread for its whole life, which the execution
  // state needs: it belongs to the thread that sets it.
  std::thread([&q] {
    for (;;) {
      const bool on = q.take();
      if (auto set = procSetExecState.get(); set != nullptr)
        set(on ? (kEsContinuous | kEsSystemRequired) : kEsContinuous);
    }
  }).detach();
}

}  // namespace tovi
