// Opening addresses and folders with the desktop's own handler (xdg-open).
#include <memory>
#include <thread>

#include "linux.h"
#include "platform.h"

namespace tovi {

namespace lx {

// Starts a program detached from the agent (not waited for by the caller).
void spawnDetached(const std::string& program, const std::vector<std::string>& args) {
  ProcessLaunch launch;
  launch.path = program;
  launch.args = args;
  launch.hidden = false;
  launch.dieWithAgent = false;
  StartResult r = startProcess(launch);
  if (!r.child) return;
  // Reap it in the background so no zombie is left.
  std::thread([c = std::shared_ptr<ChildProcess>(std::move(r.child))] { c->wait(); }).detach();
}

}  // namespace lx

void openURL(const std::string& url) {
  lx::spawnDetached("xdg-open", {url});
}

void openFolder(const std::string& path) {
  lx::spawnDetached("xdg-open", {path});
}

}  // namespace tovi
