// The session side wired as the agent wires it (config store, hub link, screen video,
// sessions), with the session timers given on the command line, for end-to-end tests.
//
//   session_agent DATADIR [--check-ms N] [--gather-ms N] [--feed COLOUR]
//
// DATADIR holds config.json (its "hub" names the test hub) and agent.log. Every change the
// tray would be told about is logged as "sessions: N" (the number of sessions in the table).
// --feed makes the video supervisor's FFmpeg encode a 320x240 picture of one colour (such as
// 0xC83232) at 30 frames per second instead of capturing the screen. Commands on standard input,
// one per line:
//   drop KEYID     close every session of that phone (as the panel does after removing it)
//   remove KEYID   remove the phone from the registry, then drop its sessions
//   forget KEYID   remove the phone from the registry only
//   count          log "sessions: N"
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "config.h"
#include "hub.h"
#include "log.h"
#include "platform.h"
#include "session.h"
#include "video.h"

using namespace tovi;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATADIR [--check-ms N] [--gather-ms N] [--feed COLOUR]\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  SessionOptions sopts;
  std::string feed;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "--check-ms") sopts.connectCheck = std::chrono::milliseconds(std::stol(v));
    if (a == "--gather-ms") sopts.gatherLimit = std::chrono::milliseconds(std::stol(v));
    if (a == "--feed") feed = v;
  }

  makePrivateDirs(dir);
  setupLog(dir);
  static ConfigStore cfg(dir);
  if (std::string err = cfg.loadConfig(); !err.empty()) {
    logf("config: %s", err.c_str());
    return 1;
  }
  if (!Sessions::initWebRTC()) return 1;

  static Hub hub(cfg);
  VideoOptions vopts;
  if (!feed.empty()) {
    vopts.start = [feed](const ProcessLaunch& launch) {
      ProcessLaunch s = launch;
      s.args = {"-hide_banner", "-loglevel", "error",        "-re",
                "-f",           "lavfi",     "-i",           "color=c=" + feed + ":s=320x240:r=30",
                "-c:v",         "libx264",   "-profile:v",   "baseline",
                "-preset",      "ultrafast", "-tune",        "zerolatency",
                "-pix_fmt",     "yuv420p",   "-g",           "30",
                "-bf",          "0",         "-x264-params", "aud=1",
                "-f",           "h264",      "pipe:1"};
      return startProcess(s);
    };
  }
  static Video video(cfg, vopts);
  static auto clipboard = makeClipboardFacility();
  static Sessions sessions(cfg, hub, video, sopts, clipboard.get());
  hub.setSessions(&sessions);
  hub.setOnChange([] { logf("sessions: %d", sessions.activeCount()); });

  const bool paired = cfg.locked([](Config& c) { return c.Phones && !c.Phones->empty(); });
  if (!paired) hub.NewCode();

  std::thread([] { hub.Run(); }).detach();

  std::string line;
  while (std::getline(std::cin, line)) {
    const auto sp = line.find(' ');
    const std::string cmd = line.substr(0, sp);
    const std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "drop") {
      sessions.dropPhoneSessions(arg);
    } else if (cmd == "remove") {
      cfg.removePhone(arg);
      sessions.dropPhoneSessions(arg);
    } else if (cmd == "forget") {
      cfg.removePhone(arg);
    } else if (cmd == "count") {
      logf("sessions: %d", sessions.activeCount());
    }
  }
  // Standard input closed: the test is done with us.
  std::fflush(nullptr);
  std::_Exit(0);
}
