// Tray icon and menu: builds the menu once the facility is ready, keeps the status
// and pairing lines current, and runs the menu loop that acts on clicks.
#include "tray.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "log.h"

namespace tovi::assets {
std::string_view trayIco();
}

namespace tovi {

namespace {

std::string pairingTitle(const std::string& code) {
  if (code.size() <= 3) return "Pairing code: " + code + " ";
  return "Pairing code: " + code.substr(0, 3) + " " + code.substr(3);
}

// A phone's name as a menu shows it: at most 40 characters (UTF-8 sequences kept whole),
// control characters as blanks.
std::string shortName(const std::string& name) {
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool lead = (c & 0xC0) != 0x80;
    if (lead && ++chars > 40) return out + "\u2026";
    out += c < 0x20 || c == 0x7f ? ' ' : name[i];
  }
  return out;
}

std::string allowTitle(const std::string& name) {
  return "Allow " + shortName(name) + "\u2026";
}

}  // namespace

struct Tray::Impl : std::enable_shared_from_this<Impl> {
  TrayFacility& fac;
  TrayDeps deps;
  TrayOptions opts;

  // Item ids; written once by onReady before `ready` is published.
  int openItem = -1;
  int pairItem = -1;
  int allowItem = -1;
  int statusItem = -1;
  int quitItem = -1;
  std::atomic<bool> ready{false};
  std::once_flag readyOnce;
  std::mutex noteMu;
  std::string notified;  // the request last announced with a notification

  // Hand-off of clicks to the menu loop, without a queue.
  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;  // the loop waits for its next event
  int pending = -1;      // the click taken while waiting
  bool stopping = false;
  bool quitting = false;  // the quit item is being handled
  bool quitDone = false;
  std::thread loop;

  Impl(TrayFacility& f, TrayDeps d, TrayOptions o) : fac(f), deps(std::move(d)), opts(o) {}

  bool codeValid(const std::pair<std::string, Clock::time_point>& c) const {
    return !c.first.empty() && c.second - deps.hub.now() > Clock::time_point::duration::zero();
  }

  void refresh() {
    if (!ready.load(std::memory_order_acquire)) return;
    const auto c = deps.hub.code();
    fac.setTitle(pairItem, codeValid(c) ? pairingTitle(c.first) : traytext::kPair);
    // A phone that waits for the user: its item, and once a notification.
    const auto r = deps.hub.request ? deps.hub.request() : std::nullopt;
    if (r) fac.setTitle(allowItem, allowTitle(r->name));
    fac.setVisible(allowItem, r.has_value());
    bool announce = false;
    {
      std::lock_guard l(noteMu);
      if (r && r->id != notified) {
        notified = r->id;
        announce = true;
      }
    }
    if (announce) {
      fac.notify("Tovi Remote", "Allow \u201c" + shortName(r->name) +
                                    "\u201d to see and control this PC? Check number " + r->check);
    }
    if (deps.activeCount() > 0) {
      fac.setTitle(statusItem, "Phone connected");
      fac.setTooltip("Tovi Remote \u00b7 phone connected");
    } else if (deps.hub.online()) {
      fac.setTitle(statusItem, "Ready \u00b7 waiting for your phone");
      fac.setTooltip("Tovi Remote \u00b7 ready");
    } else {
      fac.setTitle(statusItem, "Offline \u00b7 reconnecting");
      fac.setTooltip("Tovi Remote \u00b7 offline");
    }
  }

  // On the tray's thread: a click reaches the loop only while it waits for one.
  void click(int item) {
    std::lock_guard l(mu);
    if (!waiting || pending >= 0 || stopping) return;
    pending = item;
    cv.notify_all();
  }

  void openPanel() {
    // Without a panel there is no page to open.
    const std::string url = deps.panelURL();
    if (!url.empty()) deps.openURL(url);
  }

  // Ends the process as the quit item does: the video stops, the icon goes, status 0.
  // Also taken when the facility's loop ends without the quit item (the system asked
  // the program to close): returning to main would leave running threads on objects
  // that are being destroyed.
  void quitAgent() {
    {
      std::lock_guard l(mu);
      if (quitting) return;
      quitting = true;
    }
    deps.stopVideo();
    fac.quit();
    deps.exitProcess(0);
    // Only reached when exitProcess does not end the process (tests).
    std::lock_guard l(mu);
    quitDone = true;
    stopping = true;
    cv.notify_all();
  }

  // Returns false when the loop is to end.
  bool handle(int item) {
    if (item == quitItem) {
      quitAgent();
      return false;
    }
    if (item == pairItem) {
      // A code that is still valid is kept.
      if (!codeValid(deps.hub.code())) deps.hub.newCode();
      openPanel();
    } else if (item == openItem || item == allowItem) {
      // The request is answered in the panel, beside its check number.
      openPanel();
    }
    return true;
  }

  void runLoop() {
    using steady = std::chrono::steady_clock;
    auto next = steady::now() + opts.refreshEvery;
    std::unique_lock lk(mu);
    while (!stopping) {
      pending = -1;
      waiting = true;
      cv.wait_until(lk, next, [&] { return pending >= 0 || stopping; });
      waiting = false;
      if (stopping) break;
      const int item = pending;
      pending = -1;
      lk.unlock();
      bool go = true;
      if (item >= 0) {
        go = handle(item);
      } else {
        refresh();
        next += opts.refreshEvery;
        if (const auto now = steady::now(); next <= now) next = now + opts.refreshEvery;
      }
      lk.lock();
      if (!go) break;
    }
  }

  void onReady() {
    fac.setIcon(assets::trayIco());
    fac.setTooltip(traytext::kTooltip);
    openItem = fac.addItem(traytext::kOpen, traytext::kOpenTip);
    pairItem = fac.addItem(traytext::kPair, traytext::kPairTip);
    allowItem = fac.addItem(allowTitle(""), traytext::kAllowTip);
    fac.setVisible(allowItem, false);
    statusItem = fac.addItem(traytext::kStarting, "");
    fac.disable(statusItem);
    fac.addSeparator();
    quitItem = fac.addItem(traytext::kQuit, traytext::kQuitTip);

    std::weak_ptr<Impl> weak = weak_from_this();
    fac.setClickHandler([weak](int item) {
      if (auto self = weak.lock()) self->click(item);
    });
    fac.setLeftClick([weak] {
      if (auto self = weak.lock()) self->openPanel();
    });

    ready.store(true, std::memory_order_release);
    deps.hub.setOnChange([weak] {
      if (auto self = weak.lock()) self->refresh();
    });
    refresh();
    loop = std::thread([this] { runLoop(); });
  }

  void stop() {
    {
      std::lock_guard l(mu);
      stopping = true;
      cv.notify_all();
    }
    if (loop.joinable() && loop.get_id() != std::this_thread::get_id()) loop.join();
  }
};

Tray::Tray(TrayFacility& facility, TrayDeps deps, TrayOptions opts)
    : impl_(std::make_shared<Impl>(facility, std::move(deps), opts)) {}

Tray::~Tray() {
  if (impl_->ready.load() && impl_->deps.hub.setOnChange) impl_->deps.hub.setOnChange(nullptr);
  impl_->stop();
}

std::string Tray::run() {
  std::weak_ptr<Impl> weak = impl_;
  impl_->fac.setLog([](const std::string& line) { logf("%s", line.c_str()); });
  auto quit = [weak] {
    if (auto self = weak.lock()) self->quitAgent();
  };
  std::string err = impl_->fac.run(
      [weak] {
        if (auto self = weak.lock()) std::call_once(self->readyOnce, [&] { self->onReady(); });
      },
      quit);
  // No tray could be made: nothing ran, and the agent goes on without one.
  if (!err.empty()) return err;
  // The loop ended: by the quit item (already being handled), or at the system's request.
  quit();
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return !impl_->quitting || impl_->quitDone; });
  return "";
}

void Tray::onReady() {
  std::call_once(impl_->readyOnce, [&] { impl_->onReady(); });
}

void Tray::refreshStatus() {
  impl_->refresh();
}

}  // namespace tovi
