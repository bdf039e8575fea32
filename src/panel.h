// The local control panel: HTTP server on the loopback interface with its JSON API.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform.h"

namespace tovi {

class ConfigStore;
class Hub;
class Sessions;

struct PanelOptions {
  std::string token;              // secret path segment
  int port = 47800;               // first port tried; then a free one
  std::chrono::milliseconds readTimeout{10000};
};

class Panel {
 public:
  Panel(ConfigStore& cfg, Hub& hub, Sessions& sessions, AwakeQueue& awake, PanelOptions opts);
  ~Panel();
  Panel(const Panel&) = delete;
  Panel& operator=(const Panel&) = delete;

  // Listens and serves on a thread of its own; returns an error text or "".
  std::string startPanel();
  // "http://127.0.0.1:PORT/TOKEN/", or "" before a successful start.
  std::string panelURL() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovi
