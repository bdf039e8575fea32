// clang-format off
#include <utility>  // first: the Asio coroutine headers use std::exchange
// clang-format on
#include "redis.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio.hpp>
#include <map>

namespace hub {

namespace asio = boost::asio;

namespace {

// A deep copy, since hiredis frees its reply once the callback returns. Arrays recurse; nil and
// other unlisted types come back as a default RedisReply.
RedisReply copyReply(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::string;
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::status;
      break;
    case REDIS_REPLY_ERROR:
      out.type = RedisReply::error;
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::integer;
      out.num = r->integer;
      return out;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::array;
      out.items.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) out.items.push_back(copyReply(r->element[i]));
      return out;
    default:
      return out;
  }
  // Only string, status and error replies get here. Copying by length keeps zero bytes inside a
  // value.
  out.str.assign(r->str, r->len);
  return out;
}

// A non-empty unixPath makes open() use a Unix socket; otherwise host and port apply.
struct Address {
  std::string unixPath, host;
  int port = 0;
};

// Takes "unix:/path" or "ip:port": "[::1]:6379" gives host "::1" and port 6379. A Unix path must
// be absolute.
bool parseAddress(const std::string& a, Address& out) {
  if (a.rfind("unix:", 0) == 0) {
    out.unixPath = a.substr(5);
    return !out.unixPath.empty() && out.unixPath[0] == '/';
  }
  // The last colon separates the port, so the colons of an IPv6 address stay in the host. An empty
  // host or port is refused.
  const size_t colon = a.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= a.size()) return false;
  std::string host = a.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  // Parses numeric addresses only, so a host name is refused here and no name lookup is ever
  // needed.
  asio::ip::make_address(host, ec);
  if (ec) return false;
  long port = 0;
  for (char c : a.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
    // Checked at each digit, so a long run of digits cannot overflow: the value never exceeds
    // 655359 before it is refused.
    if (port > 65535) return false;
  }
  if (port == 0) return false;
  out.host = host;
  out.port = static_cast<int>(port);
  return true;
}

}  // namespace

// Uses two connections because one that has subscribed no longer takes ordinary commands. They
// live and die together: losing either one resets both.
struct RedisLink::Impl : std::enable_shared_from_this<RedisLink::Impl> {
  // One hiredis context and the descriptor Asio watches for it.
  struct Conn : std::enable_shared_from_this<Conn> {
    Impl* impl = nullptr;
    bool isSub = false;
    // Set to null by cleanup() when hiredis frees the context; the wait handlers test it before
    // they call into hiredis.
    redisAsyncContext* ac = nullptr;
    std::unique_ptr<asio::posix::stream_descriptor> sd;
    // want* is what hiredis asked for, *Armed whether an Asio wait is outstanding. Keeping them
    // apart prevents a second wait when hiredis asks again.
    bool wantRead = false, wantWrite = false, readArmed = false, writeArmed = false;
    bool ready = false;  // ping answered (commands) or every channel confirmed (subscriber)
    size_t confirmed = 0;

    // An Asio wait fires once, so the handler arms the next. It holds a shared_ptr, which keeps
    // the Conn alive until a cancelled wait has run too.
    void armRead() {
      if (readArmed || !wantRead || !sd) return;
      readArmed = true;
      sd->async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->readArmed = false;
                       if (ec || !self->ac || !self->wantRead) return;
                       // This call may free the context and so run cleanup(); wantRead is then
                       // false and armRead() below does nothing.
                       redisAsyncHandleRead(self->ac);
                       self->armRead();
                     });
    }
    void armWrite() {
      if (writeArmed || !wantWrite || !sd) return;
      writeArmed = true;
      sd->async_wait(asio::posix::stream_descriptor::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       self->writeArmed = false;
                       if (ec || !self->ac || !self->wantWrite) return;
                       // hiredis calls delWrite once its output buffer is empty, which ends the
                       // re-arming. Otherwise an idle, writable socket would wake this handler
                       // without pause.
                       redisAsyncHandleWrite(self->ac);
                       self->armWrite();
                     });
    }
    static Conn* of(void* p) { return static_cast<Conn*>(p); }
    static void addRead(void* p) {
      of(p)->wantRead = true;
      of(p)->armRead();
    }
    // The outstanding wait is left alone: its handler sees the cleared flag and returns, or serves
    // a later addRead.
    static void delRead(void* p) { of(p)->wantRead = false; }
    static void addWrite(void* p) {
      of(p)->wantWrite = true;
      of(p)->armWrite();
    }
    static void delWrite(void* p) { of(p)->wantWrite = false; }
    // Called by hiredis while it frees the context, so nothing here may use the context
    // afterwards.
    static void cleanup(void* p) {
      Conn* c = of(p);
      c->ac = nullptr;
      c->wantRead = c->wantWrite = false;
      if (c->sd) {
        boost::system::error_code ec;
        c->sd->cancel(ec);
        // Without the release, destroying sd would close the same number again, perhaps after
        // another socket had been given it.
        c->sd->release();  // hiredis closes the descriptor itself
      }
    }
  };

  // Travels through hiredis as the command's private pointer. onReply() takes ownership back; the
  // shared_ptr keeps Impl alive while the command is in flight.
  struct Pending {
    std::shared_ptr<Impl> impl;
    std::function<void(const RedisReply*)> done;
  };

  asio::io_context& io;
  const Time& time;
  Options opts;
  Logger log;
  Address addr;
  asio::steady_timer retry, watchdog;
  std::shared_ptr<Conn> cmd, sub;
  // Outlives the connections: connect() subscribes to every entry again.
  std::map<std::string, std::function<void(std::string_view)>> channels;
  std::vector<std::function<void()>> upHooks;
  bool started = false, stopped = false, isUp = false;
  bool everUp = false, downLogged = false;
  TimePoint lastDownLog{};
  Duration delay;
  // Commands sent through sendRaw() and not yet answered. With lastProgress it feeds the watchdog;
  // subscriptions are not counted.
  size_t pending = 0;
  TimePoint lastProgress{};

  Impl(asio::io_context& i, const Time& t, Options o, Logger l)
      : io(i), time(t), opts(std::move(o)), log(std::move(l)), retry(i), watchdog(i) {
    parseAddress(opts.address, addr);
    delay = opts.retryMin;
  }

  void say(const std::string& s) {
    if (log) log(s);
  }

  // The first failure after a working link is logged at once, repeats at most once per logEvery.
  // checkUp() clears downLogged.
  void noteDown(const std::string& why) {
    const TimePoint now = time.now();
    if (!downLogged || now - lastDownLog >= opts.logEvery) {
      say("redis " + opts.address + " unreachable: " + why);
      downLogged = true;
      lastDownLog = now;
    }
  }

  std::shared_ptr<Conn> open(bool isSub) {
    redisAsyncContext* ac = addr.unixPath.empty() ? redisAsyncConnect(addr.host.c_str(), addr.port)
                                                  : redisAsyncConnectUnix(addr.unixPath.c_str());
    if (!ac) return nullptr;
    // A context can come back already failed. It still has to be freed, after its errstr has been
    // read.
    if (ac->err) {
      noteDown(ac->errstr);
      redisAsyncFree(ac);
      return nullptr;
    }
    auto c = std::make_shared<Conn>();
    c->impl = this;
    c->isSub = isSub;
    c->ac = ac;
    c->sd = std::make_unique<asio::posix::stream_descriptor>(io, ac->c.fd);
    // Two raw pointers to the same Conn: data serves the reply and connection callbacks, ev.data
    // the event hooks below.
    ac->data = c.get();
    ac->ev.data = c.get();
    ac->ev.addRead = &Conn::addRead;
    ac->ev.delRead = &Conn::delRead;
    ac->ev.addWrite = &Conn::addWrite;
    ac->ev.delWrite = &Conn::delWrite;
    ac->ev.cleanup = &Conn::cleanup;
    // Must follow the hooks: setting this callback makes hiredis ask for write events, which is
    // how it notices that the connection is established.
    redisAsyncSetConnectCallback(ac, &Impl::onConnect);
    redisAsyncSetDisconnectCallback(ac, &Impl::onDisconnect);
    return c;
  }

  // Success changes nothing, as only the PING reply and the subscriptions make the link up. A
  // failed attempt gets no disconnect callback, so it is passed on here.
  static void onConnect(const redisAsyncContext* ac, int status) {
    if (status != REDIS_OK) onDisconnect(ac, status);
  }

  static void onDisconnect(const redisAsyncContext* ac, int) {
    auto* c = static_cast<Conn*>(ac->data);
    if (!c || !c->impl) return;
    Impl* self = c->impl;
    if (self->stopped) return;
    self->noteDown(ac->errstr[0] ? ac->errstr : "connection closed");
    // Not from inside hiredis: the other context is freed and a new attempt made later.
    asio::post(self->io, [w = self->weak_from_this()] {
      if (auto s = w.lock()) s->reset();
    });
  }

  // A refused password, or any other error where the first reply was due: the connections
  // are dropped (not from inside hiredis) and tried again later.
  void refused(const std::string& why) {
    noteDown(why);
    asio::post(io, [w = weak_from_this()] {
      if (auto s = w.lock()) s->reset();
    });
  }

  static void onSubAuth(redisAsyncContext* ac, void* r, void*) {
    auto* c = static_cast<Conn*>(ac->data);
    auto* reply = static_cast<redisReply*>(r);
    if (!c || !c->impl || c->impl->stopped || !reply) return;
    if (reply->type == REDIS_REPLY_ERROR) {
      c->impl->refused("AUTH: " + std::string(reply->str, reply->len));
    }
  }

  // Everything is queued at once, before the sockets are connected; hiredis buffers the commands
  // and sends them in order.
  void connect() {
    if (stopped) return;
    cmd = open(false);
    sub = cmd ? open(true) : nullptr;
    if (!cmd || !sub) return reset();
    lastProgress = time.now();
    // AUTH before anything else on both connections (commands are answered in order).
    if (!opts.password.empty()) {
      // Comparing c with cmd ignores a late reply that belongs to a connection already replaced.
      sendRaw(cmd, {"AUTH", opts.password}, [this, c = cmd](const RedisReply* r) {
        if (r && r->type == RedisReply::error && c == cmd) refused("AUTH: " + r->str);
      });
      const char* argv[] = {"AUTH", opts.password.c_str()};
      const size_t lens[] = {4, opts.password.size()};
      redisAsyncCommandArgv(sub->ac, &Impl::onSubAuth, nullptr, 2, argv, lens);
    }
    // The commands connection is up once it answers a PING.
    sendRaw(cmd, {"PING"}, [this, c = cmd](const RedisReply* r) {
      if (!r || c != cmd) return;
      // PONG arrives as a status. A server that wants a password and got none answers with an
      // error, which ends up here.
      if (r->type != RedisReply::status) return refused("PING: " + r->str);
      c->ready = true;
      checkUp();
    });
    for (const auto& [name, f] : channels) subscribeOn(name);
    // With no channels no confirmation will come, so the subscriber counts as ready now.
    if (channels.empty()) sub->ready = true;
    checkUp();
  }

  // Bypasses sendRaw() because this callback is not used up by one reply: it gets the confirmation
  // and then every message on the channel.
  void subscribeOn(const std::string& name) {
    const char* argv[] = {"SUBSCRIBE", name.c_str()};
    const size_t lens[] = {9, name.size()};
    redisAsyncCommandArgv(sub->ac, &Impl::onSubReply, nullptr, 2, argv, lens);
  }

  static void onSubReply(redisAsyncContext* ac, void* r, void*) {
    auto* c = static_cast<Conn*>(ac->data);
    auto* reply = static_cast<redisReply*>(r);
    if (!c || !c->impl || !reply || reply->type != REDIS_REPLY_ARRAY || reply->elements < 3) return;
    Impl* self = c->impl;
    if (self->stopped) return;
    const redisReply* kind = reply->element[0];
    const redisReply* chan = reply->element[1];
    const redisReply* body = reply->element[2];
    if (kind->type != REDIS_REPLY_STRING || chan->type != REDIS_REPLY_STRING) return;
    const std::string_view k(kind->str, kind->len);
    if (k == "subscribe") {
      // Each channel is confirmed separately: with three channels, the third confirmation makes
      // the subscriber ready.
      if (++c->confirmed >= self->channels.size()) {
        c->ready = true;
        self->checkUp();
      }
      return;
    }
    if (k != "message" || body->type != REDIS_REPLY_STRING) return;
    auto it = self->channels.find(std::string(chan->str, chan->len));
    // The view points into the hiredis reply, so a handler must copy whatever it keeps.
    if (it != self->channels.end()) it->second(std::string_view(body->str, body->len));
  }

  void checkUp() {
    if (isUp || !cmd || !sub || !cmd->ready || !sub->ready) return;
    // Set before the hooks run, so that a hook can already send commands.
    isUp = true;
    delay = opts.retryMin;
    if (downLogged || !everUp) say("redis " + opts.address + " connected");
    everUp = true;
    downLogged = false;
    for (auto& f : upHooks) f();
  }

  // Frees both contexts (their pending callbacks get no reply) and tries again later.
  void reset() {
    // Cleared first: a callback run by the frees below may call command(), which must not use a
    // dying context.
    isUp = false;
    for (auto* c : {&cmd, &sub}) {
      // The slot is emptied before the free, so callbacks see that their connection is no longer
      // current, while hold keeps the Conn alive for cleanup().
      auto hold = *c;
      c->reset();
      if (hold && hold->ac) redisAsyncFree(hold->ac);
    }
    pending = 0;
    if (stopped) return;
    // Setting the expiry cancels an earlier wait, so repeated resets leave a single retry.
    retry.expires_after(delay);
    // With retryMin 1 s and retryMax 5 s, successive calls wait 1, 2, 4, 5 and 5 s, until
    // checkUp() restores the minimum.
    delay = std::min(delay * 2, opts.retryMax);
    retry.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = w.lock()) s->connect();
    });
  }

  // Runs once per accepted command, with a null reply when the context is freed first. After
  // stop() the command's done is dropped uncalled.
  static void onReply(redisAsyncContext* ac, void* r, void* priv) {
    std::unique_ptr<Pending> p(static_cast<Pending*>(priv));
    Impl& self = *p->impl;
    if (self.pending > 0) --self.pending;
    self.lastProgress = self.time.now();
    if (self.stopped) return;
    (void)ac;
    if (!r) return p->done(nullptr);
    const RedisReply copy = copyReply(static_cast<redisReply*>(r));
    p->done(&copy);
  }

  void sendRaw(const std::shared_ptr<Conn>& c, const std::vector<std::string>& args,
               std::function<void(const RedisReply*)> done) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* p = new Pending{shared_from_this(), std::move(done)};
    // Restarts the clock after an idle spell; otherwise the watchdog would count the idle time as
    // waiting for this reply.
    if (pending == 0) lastProgress = time.now();
    if (redisAsyncCommandArgv(c->ac, &Impl::onReply, p, static_cast<int>(argv.size()), argv.data(),
                              lens.data()) != REDIS_OK) {
      // A refused command never reaches onReply(), so the record is reclaimed here. done is
      // posted, not called, so that it never runs inside the caller's own call.
      std::unique_ptr<Pending> own(p);
      asio::post(io, [d = std::move(own->done)] { d(nullptr); });
      return;
    }
    ++pending;
  }

  // Catches a server that stops answering without closing. The check runs each second, so a 5 s
  // replyTimeout is noticed after about 5 to 6 s.
  void armWatchdog() {
    watchdog.expires_after(seconds(1));
    watchdog.async_wait([w = weak_from_this()](const boost::system::error_code& ec) {
      auto s = w.lock();
      if (ec || !s || s->stopped) return;
      if (s->isUp && s->pending > 0 && s->time.now() - s->lastProgress >= s->opts.replyTimeout) {
        s->noteDown("no reply");
        s->reset();
      }
      s->armWatchdog();
    });
  }
};

RedisLink::RedisLink(asio::io_context& io, const Time& time, Options opts, Logger log)
    : impl_(std::make_shared<Impl>(io, time, std::move(opts), std::move(log))) {}

RedisLink::~RedisLink() {
  stop();
}

void RedisLink::start() {
  if (impl_->started) return;
  impl_->started = true;
  impl_->connect();
  impl_->armWatchdog();
}

void RedisLink::stop() {
  if (impl_->stopped) return;
  // Set before reset(), which then frees the contexts without scheduling a retry. It is never
  // cleared, so a stopped link stays stopped.
  impl_->stopped = true;
  impl_->retry.cancel();
  impl_->watchdog.cancel();
  impl_->reset();
}

bool RedisLink::up() const {
  return impl_->isUp;
}

// done gets nullptr when there is no reply. The reply it is given lives only for the duration of
// the call.
void RedisLink::command(std::vector<std::string> args,
                        std::function<void(const RedisReply*)> done) {
  if (!impl_->isUp) {
    asio::post(impl_->io, [d = std::move(done)] { d(nullptr); });
    return;
  }
  impl_->sendRaw(impl_->cmd, args, std::move(done));
}

void RedisLink::send(std::vector<std::string> args) {
  command(std::move(args), [](const RedisReply*) {});
}

void RedisLink::subscribe(const std::string& channel,
                          std::function<void(std::string_view)> onMessage) {
  const bool had = impl_->channels.count(channel) != 0;
  impl_->channels[channel] = std::move(onMessage);
  // A new handler for a known channel just replaces the old one. Without a connection the entry is
  // only recorded, and connect() subscribes later.
  if (!had && impl_->sub && impl_->sub->ac) impl_->subscribeOn(channel);
}

// Hooks run each time the link comes up, reconnections included. One added while it is up waits
// for the next time.
void RedisLink::onUp(std::function<void()> f) {
  impl_->upHooks.push_back(std::move(f));
}

}  // namespace hub
