// The hub link: one outbound WebSocket to the signalling hub and the messages on it.
//
// Threads: the Run task discovers, dials, reads and dispatches; every network operation runs
// on one private I/O thread, and the calling task waits for its result.
#include "hub.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "config.h"
#include "discovery.h"
#include "hub_tls.h"
#include "ice_servers.h"
#include "log.h"
#include "platform.h"

namespace tovi {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using std::chrono::milliseconds;

struct Hub::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  ssl::context tls{ssl::context::tls_client};
  std::thread io;

  std::mutex mu;  // conn, online, appURL; held for the whole of each write
  std::shared_ptr<HubConn> conn;
  bool online = false;
  std::string appURL;  // where the hub says its phone app lives

  std::atomic<std::shared_ptr<std::function<void()>>> onChange;
  std::atomic<SessionSink*> sink{nullptr};

  std::mutex discMu;  // discoveredHub only
  std::string discoveredHub;

  // Run's sleeps, cut short by stop().
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::shared_ptr<WsConn> live;  // the connection Run reads, for stop()

  IceServers ice;
  // Made after the rest and ended first: its timer writes to the connection.
  std::optional<Pairing> pairing;

  Impl(const HubOptions& o, const Clock& clock)
      : ice(clock, o.iceWait, o.iceCacheTTL, o.fallbackStun) {
    // OpenSSL finds the system's trusted roots by itself on Linux; on Windows they live in
    // the system certificate store, which it does not read: those are added here.
    tls.set_default_verify_paths();
    addRootCertificates(tls.native_handle(), systemRootCertificates());
    tls.set_verify_mode(ssl::verify_peer);
    io = std::thread([this] { ioc.run(); });
  }
  ~Impl() {
    work.reset();
    ioc.stop();
    if (io.joinable()) io.join();
  }

  bool sleepFor(milliseconds d) {
    std::unique_lock l(stopMu);
    return !stopCv.wait_for(l, d, [this] { return stopping; });
  }
  bool stopped() {
    std::lock_guard l(stopMu);
    return stopping;
  }
};

Hub::Hub(ConfigStore& cfg, HubOptions opts, const Clock& clock)
    : cfg_(cfg),
      opts_(std::move(opts)),
      clock_(clock),
      impl_(std::make_unique<Impl>(opts_, clock)) {
  impl_->pairing.emplace(
      cfg_, clock_, opts_.codeTTL, opts_.approvalTTL, [this](const nlohmann::json& m) { send(m); },
      [this] { changed(); });
}

Hub::~Hub() {
  stop();
  impl_->pairing.reset();
  impl_.reset();
}

void Hub::setSessions(SessionSink* s) {
  impl_->sink.store(s);
}

void Hub::setOnChange(std::function<void()> cb) {
  impl_->onChange.store(cb ? std::make_shared<std::function<void()>>(std::move(cb)) : nullptr);
}

void Hub::changed() {
  auto cb = impl_->onChange.load();
  if (cb && *cb) (*cb)();
}

std::string Hub::AppURL() {
  std::string told;
  {
    std::lock_guard l(impl_->mu);
    told = impl_->appURL;
  }
  return appAddressFor(hubURL(), told, TOVI_APP_HOST);
}

bool Hub::Online() {
  std::lock_guard l(impl_->mu);
  return impl_->online;
}

std::string Hub::send(const nlohmann::json& v) {
  std::string text;
  try {
    text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (...) {
    return "encode failed";
  }
  std::lock_guard l(impl_->mu);
  if (!impl_->conn) return "offline";
  return impl_->conn->writeText(text);
}

void Hub::attach(std::shared_ptr<HubConn> c) {
  {
    std::lock_guard l(impl_->mu);
    impl_->conn = std::move(c);
    impl_->online = true;
  }
  logf("hub connected");
  changed();
  pushCode();
}

void Hub::detach() {
  {
    std::lock_guard l(impl_->mu);
    impl_->conn = nullptr;
    impl_->online = false;
  }
  changed();
}

void Hub::stop() {
  std::shared_ptr<WsConn> live;
  {
    std::lock_guard l(impl_->stopMu);
    impl_->stopping = true;
    live = impl_->live;
  }
  impl_->stopCv.notify_all();
  if (live) live->closeNow();
}

// ---- addresses ----

std::string Hub::hubURL() {
  std::string u = cfg_.locked([](Config& c) { return c.Hub; });
  if (u.empty()) u = opts_.defaultHub;
  if (u.empty()) {
    std::lock_guard l(impl_->discMu);
    u = impl_->discoveredHub;
  }
  while (!u.empty() && u.back() == '/') u.pop_back();
  return u;
}

std::string Hub::discoverHub() {
  return fetchDiscovery(impl_->ioc, impl_->tls, opts_.discoveryURL, opts_.discoverTimeout);
}

// ---- the Run task ----

void Hub::Run() {
  Impl& I = *impl_;
  milliseconds delay = opts_.backoffFirst;
  auto sleep = [&](std::string_view kind, milliseconds d) {
    if (opts_.onSleep) opts_.onSleep(kind, d);
    return I.sleepFor(d);
  };
  struct KeepAlive {
    std::mutex m;
    std::condition_variable cv;
    bool connected = false;
    bool quit = false;
    std::uint64_t gen = 0;
  };
  auto ka = std::make_shared<KeepAlive>();
  std::thread keepAlive;
  struct Joiner {
    std::shared_ptr<KeepAlive> ka;
    std::thread& t;
    ~Joiner() {
      {
        std::lock_guard l(ka->m);
        ka->quit = true;
      }
      ka->cv.notify_all();
      if (t.joinable()) t.join();
    }
  } joiner{ka, keepAlive};
  // Started before the first dial, so a connection never needs a thread of its own.
  auto startKeepAlive = [&]() -> std::string {
    try {
      keepAlive = std::thread([this, ka] {
        std::unique_lock l(ka->m);
        while (!ka->quit) {
          ka->cv.wait(l, [&] { return ka->quit || ka->connected; });
          const std::uint64_t gen = ka->gen;
          const bool cut = ka->cv.wait_for(
              l, opts_.pingEvery, [&] { return ka->quit || !ka->connected || ka->gen != gen; });
          if (cut) continue;
          l.unlock();
          send(nlohmann::json{{"t", "ping"}});
          l.lock();
        }
      });
    } catch (const std::system_error& e) {
      // Without its keep-alive a connection is given up and dialled again.
      return std::string("keep-alive: ") + e.what();
    }
    return "";
  };
  startKeepAlive();
  std::string refused;  // the address last refused, logged once
  while (!I.stopped()) {
    const bool discover =
        opts_.defaultHub.empty() && cfg_.locked([](Config& c) { return c.Hub.empty(); });
    if (discover) {
      std::string d = discoverHub();
      if (!d.empty()) {
        {
          std::lock_guard l(I.discMu);
          I.discoveredHub = d;
        }
        cfg_.locked([&](Config& c) {
          if (c.LastHub != d) {
            c.LastHub = d;
            cfg_.saveLocked();
          }
          return 0;
        });
      } else {
        bool empty;
        {
          std::lock_guard l(I.discMu);
          empty = I.discoveredHub.empty();
        }
        if (empty) {
          std::string last = cfg_.locked([](Config& c) { return c.LastHub; });
          std::lock_guard l(I.discMu);
          I.discoveredHub = last;
        }
      }
    }
    const std::string u = hubURL();
    if (!u.empty() && !hubAddressAllowed(u)) {
      // The credential would cross the network in clear: not dialled.
      if (u != refused) logf("%s", kHubPlainRefused);
      refused = u;
      if (!sleep("noaddr", opts_.noAddressSleep)) break;
      continue;
    }
    if (u.empty()) {
      if (!sleep("noaddr", opts_.noAddressSleep)) break;
      continue;
    }
    const auto [pc, key] = cfg_.locked([](Config& c) { return std::make_pair(c.PCID, c.Secret); });
    const std::string full = u + "/ws/agent?key=" + formEscape(key) + "&pc=" + formEscape(pc);

    std::shared_ptr<WsConn> c;
    std::string err;
    if (auto pu = parseUrl(full); !pu || pu->scheme.rfind("ws", 0) != 0) {
      err = "malformed ws or wss address";
    } else {
      std::tie(c, err) = dialWs(I.ioc, I.tls, *pu, opts_.dialTimeout, opts_.writeDeadline);
    }
    if (!c) {
      logf("hub dial: %s", err.c_str());
      if (!sleep("backoff", delay)) break;
      delay = std::min(delay * 2, opts_.backoffMax);
      continue;
    }
    {
      std::lock_guard l(I.stopMu);
      I.live = c;
      if (I.stopping) {
        c->closeNow();
        break;
      }
    }
    attach(c);

    // Keep-alive: one "ping" every pingEvery until this connection ends. The
    // thread outlives connections, so a redial never needs a new thread.
    std::string readErr;
    if (!keepAlive.joinable()) readErr = startKeepAlive();
    {
      std::lock_guard l(ka->m);
      ka->connected = true;
      ++ka->gen;
    }
    ka->cv.notify_all();

    while (readErr.empty()) {
      auto [e, data] = c->read(opts_.readDeadline);
      if (!e.empty()) {
        readErr = e;
        break;
      }
      handle(data);
    }
    logf("hub read: %s", readErr.c_str());
    {
      std::lock_guard l(ka->m);
      ka->connected = false;
    }
    ka->cv.notify_all();
    {
      std::lock_guard l(I.mu);
      I.conn = nullptr;
      I.online = false;
    }
    c->closeNow();
    {
      std::lock_guard l(I.stopMu);
      I.live = nullptr;
    }
    changed();
    if (!sleep("pause", opts_.lossPause)) break;
    delay = opts_.backoffFirst;
  }
}

// ---- dispatch ----

void Hub::handle(std::string_view data) {
  auto h = parseHubMsg(data);
  if (!h) return;
  if (h->T == "bye") {
    impl_->pairing->gone(h->Sid);  // the phone's Cancel, or it went away
    if (SessionSink* s = impl_->sink.load()) s->closeSession(h->Sid);
  } else if (h->T == "ice") {
    impl_->ice.deliver(h->Servers);
  } else if (h->T == "hub") {
    // A self-hosted hub tells where its phone app lives, for the panel.
    if (!appAddressOk(h->App)) return;
    {
      std::lock_guard l(impl_->mu);
      if (impl_->appURL == h->App) return;
      impl_->appURL = h->App;
    }
    changed();
  } else if (h->T == "from") {
    auto m = parsePhoneMsg(h->M);
    if (!m) return;
    if (m->T == "pair") {
      impl_->pairing->pair(h->Sid, *m);
    } else if (m->T == "pairnonce") {
      impl_->pairing->pairNonce(h->Sid, *m);
    } else if (m->T == "hello") {
      // The session side queues the start and returns at once.
      if (SessionSink* s = impl_->sink.load()) s->startSession(h->Sid, m->KeyID);
    } else if (m->T == "answer") {
      if (SessionSink* s = impl_->sink.load()) s->answerSession(h->Sid, m->SDP, m->Sig);
    }
  }
}

// ---- pairing and ICE servers, held by the link ----

std::pair<std::string, Hub::time_point> Hub::NewCode(CodeFrom from) {
  return impl_->pairing->NewCode(from);
}
std::pair<std::string, Hub::time_point> Hub::Code() {
  return impl_->pairing->Code();
}
std::pair<std::string, std::string> Hub::CodeSecret() {
  return impl_->pairing->CodeSecret();
}
void Hub::pushCode() {
  impl_->pairing->pushCode();
}
void Hub::clearCode() {
  impl_->pairing->clearCode();
}
void Hub::pair(const std::string& sid, const PhoneMsg& m) {
  impl_->pairing->pair(sid, m);
}
void Hub::pairNonce(const std::string& sid, const PhoneMsg& m) {
  impl_->pairing->pairNonce(sid, m);
}
std::optional<PairRequest> Hub::Request() {
  return impl_->pairing->Request();
}
bool Hub::Allow(const std::string& id) {
  return impl_->pairing->Allow(id);
}
bool Hub::Refuse(const std::string& id) {
  return impl_->pairing->Refuse(id);
}
void Hub::expirePairing() {
  impl_->pairing->expire();
}
void Hub::setOnRequest(std::function<void(const PairRequest&)> cb) {
  impl_->pairing->setOnRequest(std::move(cb));
}

std::string Hub::ICE() {
  return impl_->ice.get([this] { send(nlohmann::json{{"t", "ice"}}); });
}

}  // namespace tovi
