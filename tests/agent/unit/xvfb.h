// A private X server for the Linux tests: Xvfb picks a free display itself and writes its
// number to standard output, so tests running at the same time never share a server.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform.h"

namespace tovi_test {

// The server with one screen of the given size ("1000x500x24"), its display (":N") in
// display; null when it does not start.
inline std::unique_ptr<tovi::ChildProcess> startXvfb(const std::string& screen,
                                                     std::string& display) {
  auto r = tovi::startProcess(tovi::ProcessLaunch{
      "Xvfb", {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"}, true, false, true});
  if (!r.child) return nullptr;
  std::string num;
  uint8_t c;
  while (num.find('\n') == std::string::npos && r.child->read(&c, 1) == 1)
    num += static_cast<char>(c);
  if (num.empty() || num.back() != '\n') return nullptr;
  num.pop_back();
  display = ":" + num;
  return std::move(r.child);
}

}  // namespace tovi_test
