// Stop requests: the agent is a program without a console, so no console control event
// reaches it; the system's requests to end (WM_CLOSE, WM_ENDSESSION) come to the tray's
// window, which ends the agent as its quit item does. Nothing more is watched here.
#include "platform.h"

namespace tovi {

std::string watchStopRequests(std::function<void()> onStop) {
  (void)onStop;
  return "";
}

}  // namespace tovi
