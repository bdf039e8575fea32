// Tovi Remote agent: start-up in a fixed order, then the tray (or block with -headless, or
// when no tray can be made), until the tray's quit item or the system's request to end.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "agent.h"
#include "config.h"
#include "hub.h"
#include "log.h"
#include "monitors.h"
#include "panel.h"
#include "platform.h"
#include "session.h"
#include "tray.h"
#include "video.h"

using namespace tovi;

int main(int argc, char** argv) {
  // Process-wide state; everything below lives until the process ends.
  const std::string panelToken = randB64(18);
  static AwakeQueue awakeCh(4);

  Flags flags;
  std::string usage;
  switch (parseFlags(std::vector<std::string>(argv + 1, argv + argc), flags, usage)) {
    case FlagResult::help:
      std::fputs(usage.c_str(), stderr);
      return 0;
    case FlagResult::bad:
      std::fputs(usage.c_str(), stderr);
      return 2;
    case FlagResult::ok:
      break;
  }

  const std::string dir = dataDir();
  setupLog(dir);

  if (!singleInstance(dir)) {
    // The running agent's own panel; the fixed address only when its file cannot be read.
    const std::string running = readPanelURLFile(dir);
    openURL(running.empty() ? "http://127.0.0.1:47800/" : running);
    return 0;
  }
  setDPIAware();
  prepareDesktop();

  static ConfigStore cfg(dir);
  if (std::string err = cfg.loadConfig(); !err.empty()) {
    logf("config: %s", err.c_str());
    return 1;
  }

  if (flags.hub && !hubAddressAllowed(*flags.hub)) {
    // The hub credential would cross the network in clear: the address is not stored.
    logf("%s", kHubPlainRefused);
  } else if (flags.hub) {
    const std::string err = cfg.locked([&](Config& c) {
      c.Hub = *flags.hub;
      return cfg.saveLocked();
    });
    if (!err.empty()) logf("config: %s", err.c_str());
  }

  static Hub hub(cfg);
  logf("Tovi Remote %s starting, hub=%s", kAgentVersion, hub.hubURL().c_str());

  Sessions::initWebRTC();
  static Video video(cfg);
  // The primary monitor is captured until a phone chooses another.
  static Monitors monitors([](const ScreenArea& a) { video.SetArea(a); });
  monitors.refresh();
  SessionOptions sessionOpts;
  sessionOpts.monitors = &monitors;
  static auto clipboard = makeClipboardFacility();
  static Sessions sessions(cfg, hub, video, sessionOpts, clipboard.get());
  monitors.watch();
  hub.setSessions(&sessions);

  // The one way the agent ends: a "quit" line, the video stopped (FFmpeg killed, an encoder
  // probe too), then the process ends with status 0. Sessions and the hub link end with it:
  // the tasks still running on these objects (the hub link, the panel, GStreamer) make a
  // return from main unsafe, so the process ends as soon as the video is stopped.
  static std::once_flag quitOnce;
  static auto stopAgent = [] {
    std::call_once(quitOnce, [] {
      logf("quit");
      video.shutdown();
    });
  };
  // The tray, while it runs: a stop request removes its icon on the way out.
  static std::atomic<TrayFacility*> runningTray{nullptr};
  if (std::string err = watchStopRequests([] {
        stopAgent();
        // The icon goes and the tray's exit path ends the process; if it has not within the
        // facility's bounded wait, the process ends here.
        if (TrayFacility* t = runningTray.load()) t->quit();
        std::_Exit(0);
      });
      !err.empty()) {
    logf("%s", err.c_str());
  }

  keepAwake(awakeCh);
  awakeCh.put(cfg.locked([](Config& c) { return c.KeepAwake; }));

  static Panel panel(cfg, awakeCh,
                     PanelDeps{
                         [] { return hub.Code(); },
                         [] { hub.NewCode(); },
                         [] { return hub.Online(); },
                         [] { return hub.clock().now(); },
                         [] { return sessions.keyIDs(); },
                         [](const std::string& k) { sessions.dropPhoneSessions(k); },
                         [](const std::string& d) { openFolder(d); },
                         [] { return exeDir(); },
                         [] { return hostName(); },
                         [] { return hub.AppURL(); },
                         [] { return hub.CodeSecret(); },
                         [] { return hub.Request(); },
                         [](const std::string& id) { return hub.Allow(id); },
                         [](const std::string& id) { return hub.Refuse(id); },
                         [] { sessions.settingsChanged(); },
                     },
                     PanelOptions{panelToken});
  // A phone asks to pair with a code from the tray or from start-up: the panel, where the
  // user allows it, may not be open (one made in the panel is shown there already).
  hub.setOnRequest([](const PairRequest& r) {
    if (r.codeFrom == CodeFrom::panel) return;
    const std::string url = panel.panelURL();
    if (!url.empty()) openURL(url);
  });
  if (std::string err = panel.startPanel(); !err.empty()) {
    logf("panel: %s", err.c_str());
  } else if (std::string werr = writePanelURLFile(dir, panel.panelURL()); !werr.empty()) {
    logf("panel: %s", werr.c_str());
  }

  // A task that cannot be started is logged; the agent runs on without it.
  auto task = [](const char* what, void (*fn)()) {
    try {
      std::thread(fn).detach();
    } catch (const std::system_error& e) {
      logf("%s: %s", what, e.what());
    }
  };
  task("hub", [] { hub.Run(); });
  task("encoder probe", [] { video.pickEncoder(); });

  const size_t phones =
      cfg.locked([](Config& c) { return c.Phones ? c.Phones->size() : size_t{0}; });
  // Without a panel there is no page to open.
  const std::string url = panel.panelURL();
  if (phones == 0 || flags.pair) {
    hub.NewCode(CodeFrom::start);
    if (!url.empty()) openURL(url + "#new");
  } else if (flags.panel && !url.empty()) {
    openURL(url);
  }

  auto blockForever = [] {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  };
  if (flags.headless) blockForever();

  auto facility = makeTrayFacility();
  Tray tray(*facility, TrayDeps{
                           hub,
                           [] { return sessions.activeCount(); },
                           [] { stopAgent(); },
                           [] { return panel.panelURL(); },
                           [](const std::string& u) { openURL(u); },
                           [](int code) { std::_Exit(code); },
                       });
  runningTray = facility.get();
  // The tray is a convenience: without one the agent runs on as with -headless.
  if (std::string err = tray.run(); !err.empty()) {
    runningTray = nullptr;
    logf("tray: %s", err.c_str());
    blockForever();
  }
  return 0;
}
