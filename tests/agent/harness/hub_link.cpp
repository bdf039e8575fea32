// Runs the real hub link with shortened timers for end-to-end tests.
//
// Usage: hub_link --dir DIR [--discovery URL] [--default-hub URL] [--<duration> MS ...]
//        [--init-only]
// Durations: read-deadline, write-deadline, dial-timeout, discover-timeout, ping, pause,
// noaddr, backoff-first, backoff-max, ice-wait, code-ttl, approval-ttl.
//
// Writes one event per line on standard output:
//   log <log line>            every line the agent would write to agent.log
//   sleep <kind> <ms>         a sleep of the Run loop (backoff, pause, noaddr)
//   changed <0|1>             the change callback, with Online() at that moment
//   start <sid> <keyId> | answer <sid> <sdp> <sig> | close <sid>   calls to the session side
//   code <six digits> | ice <raw json> | discover <address>          command results
//   request <id> <check> <name> | request none | allow <0|1> | refuse <0|1>
//   asked <id> <check> <name>  a pairing request started waiting for the user
// Reads commands on standard input, one per line: newcode, code, ice, discover, request,
// allow ID, refuse ID, quit.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "config.h"
#include "hub.h"
#include "log.h"

using namespace tovi;

namespace {

std::mutex outMu;

void emit(const std::string& line) {
  std::lock_guard l(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

class PrintSink : public SessionSink {
 public:
  void startSession(const std::string& sid, const std::string& keyId) override {
    emit("start " + sid + " " + keyId);
  }
  void answerSession(const std::string& sid, const std::string& sdp,
                     const std::string& sig) override {
    emit("answer " + sid + " " + sdp + " " + sig);
  }
  void closeSession(const std::string& sid) override { emit("close " + sid); }
};

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  bool initOnly = false;
  HubOptions o;
  o.discoveryURL = "https://127.0.0.1:1/remote/hub.json";  // never the real site from a test
  o.defaultHub = "";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--init-only") {
      initOnly = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", a.c_str());
      return 2;
    }
    const std::string v = argv[++i];
    const auto ms = [&] { return std::chrono::milliseconds(std::atol(v.c_str())); };
    if (a == "--dir")
      dir = v;
    else if (a == "--discovery")
      o.discoveryURL = v;
    else if (a == "--default-hub")
      o.defaultHub = v;
    else if (a == "--fallback-stun")
      o.fallbackStun = v;
    else if (a == "--read-deadline")
      o.readDeadline = ms();
    else if (a == "--write-deadline")
      o.writeDeadline = ms();
    else if (a == "--dial-timeout")
      o.dialTimeout = ms();
    else if (a == "--discover-timeout")
      o.discoverTimeout = ms();
    else if (a == "--ping")
      o.pingEvery = ms();
    else if (a == "--pause")
      o.lossPause = ms();
    else if (a == "--noaddr")
      o.noAddressSleep = ms();
    else if (a == "--backoff-first")
      o.backoffFirst = ms();
    else if (a == "--backoff-max")
      o.backoffMax = ms();
    else if (a == "--ice-wait")
      o.iceWait = ms();
    else if (a == "--code-ttl")
      o.codeTTL = ms();
    else if (a == "--approval-ttl")
      o.approvalTTL = ms();
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  if (dir.empty()) {
    std::fprintf(stderr, "--dir is required\n");
    return 2;
  }
  setLogSink([](const std::string& line) {
    std::string l = line;
    while (!l.empty() && l.back() == '\n') l.pop_back();
    emit("log " + l);
  });
  static ConfigStore cfg(dir);
  if (std::string err = cfg.loadConfig(); !err.empty()) {
    std::fprintf(stderr, "config: %s\n", err.c_str());
    return 1;
  }
  if (initOnly) return 0;

  o.onSleep = [](std::string_view kind, std::chrono::milliseconds d) {
    emit("sleep " + std::string(kind) + " " + std::to_string(d.count()));
  };
  static Hub hub(cfg, o);
  static PrintSink sink;
  hub.setSessions(&sink);
  hub.setOnChange([] { emit(std::string("changed ") + (hub.Online() ? "1" : "0")); });
  hub.setOnRequest(
      [](const PairRequest& r) { emit("asked " + r.id + " " + r.check + " " + r.name); });
  std::thread run([] { hub.Run(); });

  std::string cmd;
  while (std::getline(std::cin, cmd)) {
    if (cmd == "newcode") {
      emit("code " + hub.NewCode().first);
    } else if (cmd == "code") {
      emit("code " + hub.Code().first);
    } else if (cmd == "ice") {
      std::thread([] { emit("ice " + hub.ICE()); }).detach();
    } else if (cmd.rfind("flood ", 0) == 0) {
      // "flood N BYTES": N messages of about BYTES each, one result line per message.
      const auto sp = cmd.find(' ', 6);
      const int n = std::stoi(cmd.substr(6, sp - 6));
      const std::string pad(std::stoul(cmd.substr(sp + 1)), 'a');
      for (int i = 0; i < n; ++i) {
        const std::string r = hub.send(nlohmann::json{{"t", "pad"}, {"pad", pad}});
        emit("flood " + std::to_string(i) + " " + (r.empty() ? "ok" : r));
      }
    } else if (cmd == "request") {
      const auto r = hub.Request();
      emit(r ? "request " + r->id + " " + r->check + " " + r->name : std::string("request none"));
    } else if (cmd.rfind("allow ", 0) == 0) {
      emit(std::string("allow ") + (hub.Allow(cmd.substr(6)) ? "1" : "0"));
    } else if (cmd.rfind("refuse ", 0) == 0) {
      emit(std::string("refuse ") + (hub.Refuse(cmd.substr(7)) ? "1" : "0"));
    } else if (cmd == "discover") {
      emit("discover " + hub.discoverHub());
    } else if (cmd == "quit") {
      break;
    }
  }
  hub.stop();
  run.join();
  std::fflush(stdout);
  std::_Exit(0);
}
