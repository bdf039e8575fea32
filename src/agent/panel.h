// The local control panel: HTTP server on the loopback interface with its JSON API.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/clock.h"
#include "pair_request.h"
#include "platform.h"

namespace tovi {

class ConfigStore;

struct PanelOptions {
  std::string token;  // secret path segment
  int port = 47800;   // first port tried; then a free one
  std::chrono::milliseconds readTimeout{10000};
};

// What the panel reads and drives besides the configuration and the keep-awake queue.
// main fills these from the hub link and the sessions; tests give their own.
struct PanelDeps {
  // The active pairing code and its expiry ("" when none).
  std::function<std::pair<std::string, Clock::time_point>()> code;
  std::function<void()> newCode;
  std::function<bool()> online;
  // Now, on the clock of the code's expiry.
  std::function<Clock::time_point()> now;
  // Key ids of every session in the session table.
  std::function<std::set<std::string>()> liveKeyIDs;
  std::function<void(const std::string&)> dropPhoneSessions;
  std::function<void(const std::string&)> openFolder;
  // Folder of the agent's executable ("" when unknown).
  std::function<std::string()> exeDir;
  std::function<std::string()> hostName;
  // The phone app's address (Hub::AppURL); "" (or no function) keeps the built-in one.
  std::function<std::string()> appAddress;
  // The active code with its QR secret ("" and "" when none); no function: no secret.
  std::function<std::pair<std::string, std::string>()> codeSecret;
  // The pairing request that waits for the user, and the user's answers to it by its id.
  std::function<std::optional<PairRequest>()> request;
  std::function<bool(const std::string&)> allow;
  std::function<bool(const std::string&)> refuse;
  // After the user turned the sound or the clipboard on or off (both are in the config).
  std::function<void()> settingsChanged;
};

class Panel {
 public:
  Panel(ConfigStore& cfg, AwakeQueue& awake, PanelDeps deps, PanelOptions opts);
  // Stops serving and waits for the requests being handled.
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

// The running panel's address, for a second start of the same user: a file only this user can
// read, in the data folder, replaced atomically. Write returns "" or the error; read returns
// the address, or "" when the file is missing, unreadable or holds no panel address.
constexpr const char* kPanelURLFile = "panel.url";
std::string writePanelURLFile(const std::string& dir, const std::string& url);
std::string readPanelURLFile(const std::string& dir);

}  // namespace tovi
