// clang-format off
#include <utility>  // first: the Asio coroutine headers use std::exchange
// clang-format on
#include "server.h"

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <type_traits>

#include "app_files.h"
#include "conns.h"
#include "gate.h"
#include "proto.h"
#include "proxy_header.h"
#include "ws_frames.h"

namespace hub {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr size_t kHeaderLimit = 8 * 1024;
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Browsers keep to HTTPS for this origin for two years once told over HTTPS.
constexpr const char* kHsts = "max-age=63072000";
constexpr auto kCloseTime = seconds(5);

std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

// Every field of that name, in order, joined with commas (proxies each add a field of their
// own, or append to the last one).
template <class Fields>
std::string joinedField(const Fields& f, beast::string_view name) {
  std::string out;
  for (auto r = f.equal_range(name); r.first != r.second; ++r.first) {
    if (!out.empty()) out += ',';
    out += sv(r.first->value());
  }
  return out;
}

// Waits for a callback-style answer of the shared state. The answer is posted, so a store
// that answers at once does not resume the coroutine from inside its own call.
template <class T, class Start>
awaitable<T> answerOf(Start start) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [ex, start](auto handler) mutable {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start([ex, h](T v) { asio::post(ex, [h, v]() mutable { (*h)(std::move(v)); }); });
      },
      use_awaitable);
}

// Bytes read from plain sockets land here first: one buffer for every connection of the one
// I/O thread, so an idle connection holds no read buffer of its own.
constexpr size_t kReadChunk = 64 * 1024;
struct ReadBuffer {
  std::unique_ptr<char[]> bytes = std::make_unique<char[]>(kReadChunk);
};

// Where a connection's messages go.
struct Sink {
  Core* core = nullptr;
  Core::Id id = 0;
  bool agent = false;
  void text(std::string_view t) const {
    if (agent) {
      core->agentText(id, t);
    } else {
      core->phoneText(id, t);
    }
  }
  void closed() const {
    if (agent) {
      core->agentClosed(id);
    } else {
      core->phoneClosed(id);
    }
  }
};

// One WebSocket after its upgrade, as a Link for the Core: the socket, the frame reader, what
// is queued to go out. S is a plain socket (read through the shared buffer once readable) or a
// TLS stream (read through a buffer of its own). Queued frames go out together, one write per
// batch; the queue is bounded.
template <class S>
class WsConn : public Link, public std::enable_shared_from_this<WsConn<S>> {
  static constexpr bool kPlain = std::is_same_v<S, tcp::socket>;

 public:
  WsConn(S s, size_t messageMax, const Limits& limits, ReadBuffer& shared,
         std::shared_ptr<void> hold)
      : s_(std::move(s)),
        reader_(messageMax),
        L_(limits),
        shared_(shared),
        hold_(std::move(hold)) {}

  // Starts reading; `early` is what the client sent after its upgrade request.
  void start(Sink sink, std::string_view early) {
    sink_ = sink;
    if constexpr (kPlain) {
      beast::error_code ec;
      s_.non_blocking(true, ec);
    }
    if (!early.empty()) {
      pending_.assign(early);
      char none = 0;
      process(&none, 0);
      if (ended_) return;
    }
    readMore();
  }

  void send(std::string text) override {
    if (closing_ || failed_) return;
    const size_t bytes = out_.size() + wbuf_.size() + text.size();
    if (queued_ >= L_.queueMessages || bytes > L_.queueBytes) {
      // A peer that does not read gets no closing handshake it would not read either: the
      // connection ends at once and the queue with it.
      fail();
      return;
    }
    ++queued_;
    ws::appendFrame(out_, ws::opText, text);
    kick();
  }

  void close(uint16_t code) override {
    if (closing_ || failed_) return;
    closing_ = true;
    closeCode_ = code;
    kick();
  }

 private:
  auto& lowest() {
    if constexpr (kPlain) {
      return s_;
    } else {
      return beast::get_lowest_layer(s_).socket();
    }
  }

  void readMore() {
    if (ended_) return;
    auto self = this->shared_from_this();
    if constexpr (kPlain) {
      s_.async_wait(tcp::socket::wait_read, [self](beast::error_code ec) {
        if (ec) return self->end();
        self->readable();
      });
    } else {
      if (!tlsBuf_) tlsBuf_ = std::make_unique<char[]>(kTlsChunk);
      s_.async_read_some(asio::buffer(tlsBuf_.get(), kTlsChunk),
                         [self](beast::error_code ec, size_t n) {
                           if (ec) return self->end();
                           self->process(self->tlsBuf_.get(), n);
                           self->readMore();
                         });
    }
  }

  // Plain sockets: reads what is there into the shared buffer, a few times at most before
  // others get their turn.
  void readable() {
    for (int round = 0; round < 4 && !ended_; ++round) {
      beast::error_code ec;
      const size_t n = s_.read_some(asio::buffer(shared_.bytes.get(), kReadChunk), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (ec) return end();
      process(shared_.bytes.get(), n);
      if (n < kReadChunk) break;
    }
    readMore();
  }

  // Handles every whole frame of what was held back followed by data[0, n); keeps the rest.
  void process(char* data, size_t n) {
    char* p = data;
    size_t left = n;
    const bool held = !pending_.empty();
    if (held) {
      pending_.append(data, n);
      p = pending_.data();
      left = pending_.size();
    }
    while (!ended_) {
      size_t used = 0;
      const ws::Event e = reader_.next(p, left, used);
      p += used;
      left -= used;
      if (e.kind == ws::Event::more) break;
      handle(e);
    }
    if (ended_) return;
    if (held) {
      pending_.erase(0, pending_.size() - left);
      if (pending_.empty()) std::string().swap(pending_);
    } else if (left > 0) {
      pending_.assign(p, left);
    }
  }

  void handle(const ws::Event& e) {
    switch (e.kind) {
      case ws::Event::message:
        if (!closing_) sink_.text(e.text ? e.data : std::string_view{});
        return;
      case ws::Event::ping:
        if (!closing_) {
          ws::appendFrame(out_, ws::opPong, e.data);
          kick();
        }
        return;
      case ws::Event::close:
        // Answered with the same code; the connection ends once that has gone.
        peerClosed_ = true;
        if (!closing_) {
          closing_ = true;
          closeCode_ = e.code;
          kick();
        } else if (closeSent_ && !writing_) {
          shut();
        }
        return tellClosed();
      case ws::Event::fail:
        // Like a close from the hub, then no more reading.
        peerClosed_ = true;
        if (!closing_) {
          closing_ = true;
          closeCode_ = e.code;
          kick();
        }
        return tellClosed();
      default:
        return;
    }
  }

  void kick() {
    if (writing_ || posted_ || failed_) return;
    posted_ = true;
    auto self = this->shared_from_this();
    asio::post(lowest().get_executor(), [self] {
      self->posted_ = false;
      self->flush();
    });
  }

  void flush() {
    if (writing_ || failed_) return;
    if (closing_ && !closeSent_) {
      ws::appendClose(out_, closeCode_);
      closeSent_ = true;
    }
    if (out_.empty()) return;
    std::swap(out_, wbuf_);
    inFlight_ = queued_;
    writing_ = true;
    auto self = this->shared_from_this();
    asio::async_write(s_, asio::buffer(wbuf_),
                      [self](beast::error_code ec, size_t) { self->written(ec); });
  }

  void written(beast::error_code ec) {
    writing_ = false;
    queued_ -= inFlight_;
    inFlight_ = 0;
    wbuf_.clear();
    if (out_.empty() || wbuf_.capacity() > 64 * 1024) std::string().swap(wbuf_);
    if (ec) return fail();
    if (!out_.empty() || (closing_ && !closeSent_)) return flush();
    if (closeSent_) {
      if (peerClosed_) return shut();
      // The client has kCloseTime to answer the close.
      auto self = this->shared_from_this();
      closeTimer_ = std::make_unique<asio::steady_timer>(lowest().get_executor(), kCloseTime);
      closeTimer_->async_wait([self](beast::error_code e) {
        if (!e) self->shut();
      });
    }
  }

  // Ends the connection now: the socket closes, the queue goes.
  void fail() {
    failed_ = true;
    std::string().swap(out_);
    queued_ = inFlight_;
    shut();
  }

  void shut() {
    beast::error_code ec;
    lowest().close(ec);
    if (closeTimer_) closeTimer_->cancel();
  }

  // Reading stopped (the socket ended, or closed by us).
  void end() {
    failed_ = true;
    if (!writing_) std::string().swap(out_);
    shut();
    tellClosed();
  }

  void tellClosed() {
    if (ended_) return;
    ended_ = true;
    std::string().swap(pending_);
    sink_.closed();
  }

  static constexpr size_t kTlsChunk = 16 * 1024;
  S s_;
  ws::Reader reader_;
  const Limits& L_;
  ReadBuffer& shared_;
  std::shared_ptr<void> hold_;  // the connection's place in the counts
  Sink sink_;
  std::string pending_;  // the start of a frame not yet whole
  std::string out_;      // frames queued
  std::string wbuf_;     // frames being written
  std::unique_ptr<char[]> tlsBuf_;
  std::unique_ptr<asio::steady_timer> closeTimer_;
  size_t queued_ = 0, inFlight_ = 0;  // messages queued and being written
  bool writing_ = false, posted_ = false, closing_ = false, closeSent_ = false;
  bool peerClosed_ = false, failed_ = false, ended_ = false;
  uint16_t closeCode_ = ws::kNormal;
};

}  // namespace

std::string contentSecurityPolicy(const std::string& hubAddress) {
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "connect-src 'self' " +
         hubAddress +
         "; manifest-src 'self'; worker-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'none'";
}

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Deps d;
  Config cfg;
  std::string csp;
  bool hsts = false;  // the origin is https://
  std::shared_ptr<ssl::context> tls;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<Listener> acceptorOf;
  size_t total = 0;
  ConnTable conns;
  ReadBuffer readBuffer;
  bool stopped = false;

  Impl(Deps deps, const Config& c)
      : d(std::move(deps)),
        cfg(c),
        csp(contentSecurityPolicy(c.hubAddress())),
        hsts(c.publicURL.rfind("https://", 0) == 0),
        conns(ConnCaps{c.limits.maxPerAddress, c.limits.maxPerSubnet, c.limits.maxPerSite,
                       c.limits.maxUnfinishedPerAddress}) {}

  void log(const std::string& s) const {
    if (d.log) d.log(s);
  }

  // Connection accounting: the total at accept; per address and network from when the
  // client's address is known (at accept, after a PROXY header, or after the request's headers
  // from a trusted proxy).
  struct Count {
    std::shared_ptr<Impl> impl;
    ConnTable::Slot slot;               // released before impl
    std::shared_ptr<ssl::context> tls;  // a TLS connection's context lives as long as it
    explicit Count(std::shared_ptr<Impl> i) : impl(std::move(i)) { ++impl->total; }
    ~Count() { --impl->total; }
    Count(const Count&) = delete;
    Count& operator=(const Count&) = delete;
    bool claim(const Ip& a) {
      if (!slot.held()) slot = impl->conns.open(a);
      return slot.held();
    }
  };

  std::string loadTls() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                     ssl::context::single_dh_use);
    SSL_CTX* native = ctx->native_handle();
    // A modern server profile: TLS 1.3, or TLS 1.2 with forward secrecy (ECDHE) and AEAD
    // suites only; no static RSA key exchange, no CBC, no renegotiation, no compression.
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    if (SSL_CTX_set_cipher_list(native, kTls12Suites) != 1) return "tls: cipher list refused";
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    beast::error_code ec;
    ctx->use_certificate_chain_file(cfg.tlsCert, ec);
    if (ec) return "tls certificate " + cfg.tlsCert + ": " + ec.message();
    ctx->use_private_key_file(cfg.tlsKey, ssl::context::pem, ec);
    if (ec) return "tls key " + cfg.tlsKey + ": " + ec.message();
    tls = std::move(ctx);
    return "";
  }

  awaitable<void> acceptLoop(tcp::acceptor& acc, Listener l) {
    auto self = shared_from_this();
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await acc.async_accept(asio::redirect_error(use_awaitable, ec));
      if (stopped) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: pause briefly instead of spinning.
        asio::steady_timer t(acc.get_executor(), milliseconds(50));
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      if (total >= cfg.limits.maxConnections) {
        sock.close(ec);
        continue;
      }
      asio::co_spawn(acc.get_executor(), connection(std::move(sock), l), asio::detached);
    }
  }

  bool trusted(const Ip& a) const {
    for (const auto& c : cfg.trustedProxies) {
      if (c.contains(a)) return true;
    }
    return false;
  }

  // The PROXY protocol header at the start of a connection from a load balancer; what
  // arrived after it stays in buf. None when there is no well-formed header in time.
  awaitable<std::optional<ProxyHeader>> readProxyHeader(beast::tcp_stream& stream,
                                                        beast::flat_buffer& buf) {
    for (;;) {
      const auto data = buf.data();
      const ProxyHeader h =
          parseProxyHeader(std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (h.status == ProxyHeader::bad) co_return std::nullopt;
      if (h.status == ProxyHeader::ok) {
        buf.consume(h.length);
        co_return h;
      }
      beast::error_code ec;
      const size_t n = co_await stream.async_read_some(buf.prepare(kProxyV2Max - buf.size()),
                                                       asio::redirect_error(use_awaitable, ec));
      if (ec) co_return std::nullopt;
      buf.commit(n);
    }
  }

  awaitable<void> connection(tcp::socket sock, Listener l) {
    auto count = std::make_shared<Count>(shared_from_this());
    beast::error_code ec;
    const auto ep = sock.remote_endpoint(ec);
    if (ec) co_return;
    Ip peer{};
    if (auto p = parseIp(ep.address().to_string())) peer = *p;
    sock.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    if (l.proxy) {
      // Only the load balancers speak first with a header; anyone else is not let in.
      if (!trusted(peer)) co_return;
      stream.expires_after(cfg.limits.requestTime);
      auto h = co_await readProxyHeader(stream, buf);
      if (!h) co_return;
      if (h->source) peer = *h->source;
      if (!count->claim(peer)) co_return;
    } else if (!trusted(peer) && !count->claim(peer)) {
      // Counted before a byte is read: half-sent requests hold no more than their share.
      co_return;
    }
    if (!l.tls) {
      co_await serveHttp(std::move(stream), std::move(buf), peer, count);
      co_return;
    }
    beast::ssl_stream<beast::tcp_stream> s(std::move(stream), *tls);
    count->tls = tls;
    beast::get_lowest_layer(s).expires_after(cfg.limits.requestTime);
    co_await s.async_handshake(ssl::stream_base::server, buf.data(),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    co_await serveHttp(std::move(s), beast::flat_buffer{}, peer, count);
  }

  template <class Body>
  void strictHeaders(http::response<Body>& res) {
    res.set("Content-Security-Policy", csp);
    if (hsts) res.set(http::field::strict_transport_security, kHsts);
    res.set(http::field::x_frame_options, "DENY");
    res.set("Referrer-Policy", "no-referrer");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-cache");
  }

  template <class S>
  awaitable<bool> reply(S& s, const http::request<http::empty_body>& req, http::status st,
                        std::string_view type, std::string_view body,
                        std::string_view location = {}, bool askVersion = false) {
    http::response<http::span_body<const char>> res{st, req.version()};
    strictHeaders(res);
    if (!type.empty())
      res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
    if (!location.empty()) {
      res.set(http::field::location, beast::string_view(location.data(), location.size()));
    }
    if (st == http::status::method_not_allowed) res.set(http::field::allow, "GET");
    if (askVersion) res.set(http::field::sec_websocket_version, "13");
    res.body() = typename http::span_body<const char>::value_type(body.data(), body.size());
    res.keep_alive(req.keep_alive() && st != http::status::bad_request);
    res.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(s, res, asio::redirect_error(use_awaitable, ec));
    co_return !ec && res.keep_alive();
  }

  template <class S>
  awaitable<void> serveHttp(S s, beast::flat_buffer buf, Ip peer, std::shared_ptr<Count> count) {
    for (;;) {
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderLimit);
      beast::get_lowest_layer(s).expires_after(cfg.limits.requestTime);
      beast::error_code ec;
      co_await http::async_read(s, buf, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == http::error::header_limit) {
          http::request<http::empty_body> dummy;
          co_await reply(s, dummy, http::status::request_header_fields_too_large, "text/plain",
                         "request header too large\n");
        }
        co_return;
      }
      http::request<http::empty_body> req = parser.release();
      const Ip client =
          clientAddress(peer, joinedField(req, "X-Forwarded-For"), cfg.trustedProxies);
      if (!count->claim(client)) {
        co_await reply(s, req, http::status::service_unavailable, "text/plain", "busy\n");
        co_return;
      }
      count->slot.finished();
      auto target = parseTarget(sv(req.target()));
      if (!target) {
        co_await reply(s, req, http::status::bad_request, "text/plain", "bad request\n");
        co_return;
      }
      if (websocket::is_upgrade(req)) {
        if (target->path == "/ws/agent") {
          co_await agentUpgrade(std::move(s), buf, std::move(req), *target, client, count);
          co_return;
        }
        if (target->path == "/ws/phone") {
          co_await phoneUpgrade(std::move(s), buf, std::move(req), client, count);
          co_return;
        }
        co_await reply(s, req, http::status::not_found, "text/plain", "not found\n");
        co_return;
      }
      if (!co_await route(s, req, target->path)) co_return;
    }
  }

  template <class S>
  awaitable<bool> route(S& s, const http::request<http::empty_body>& req, const std::string& path) {
    const bool known = path == "/" || path == "/remote/hub.json" || path == "/remote/app" ||
                       path.rfind("/remote/app/", 0) == 0 || path == "/ws/agent" ||
                       path == "/ws/phone";
    if (!known)
      co_return co_await reply(s, req, http::status::not_found, "text/plain", "not found\n");
    if (req.method() != http::verb::get) {
      co_return co_await reply(s, req, http::status::method_not_allowed, "text/plain",
                               "GET only\n");
    }
    if (path == "/ws/agent" || path == "/ws/phone") {
      co_return co_await reply(s, req, http::status::upgrade_required, "text/plain",
                               "WebSocket only\n");
    }
    if (path == "/remote/hub.json") {
      const std::string body = nlohmann::json{{"hub", cfg.hubAddress()}}.dump();
      co_return co_await reply(s, req, http::status::ok, "application/json", body);
    }
    if (path == "/") {
      co_return co_await reply(s, req, http::status::found, "", "", "/remote/app/");
    }
    if (path == "/remote/app") {
      co_return co_await reply(s, req, http::status::moved_permanently, "", "", "/remote/app/");
    }
    std::string rel = path.substr(std::string("/remote/app/").size());
    if (rel.empty()) rel = "index.html";
    const app::File* f = app::find(rel);
    if (!f) co_return co_await reply(s, req, http::status::not_found, "text/plain", "not found\n");
    co_return co_await reply(s, req, http::status::ok, app::contentType(rel), f->data);
  }

  // Answers a WebSocket upgrade request; false when it was refused or the answer failed.
  template <class S>
  awaitable<bool> accept(S& s, const http::request<http::empty_body>& req) {
    const std::string_view version = sv(req[http::field::sec_websocket_version]);
    if (version != "13") {
      co_await reply(s, req,
                     version.empty() ? http::status::bad_request : http::status::upgrade_required,
                     "text/plain", "WebSocket version 13 only\n", {}, true);
      co_return false;
    }
    const std::string_view key = sv(req[http::field::sec_websocket_key]);
    if (!ws::keyOk(key)) {
      co_await reply(s, req, http::status::bad_request, "text/plain", "bad request\n");
      co_return false;
    }
    const std::string res =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        ws::acceptKey(key) + "\r\n\r\n";
    beast::error_code ec;
    co_await asio::async_write(s, asio::buffer(res), asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }

  // The WebSocket that carries on after the upgrade: the HTTP stream's socket (or TLS stream),
  // the connection's counts and what arrived after the request; nothing else of the request.
  template <class S>
  void carryOn(S s, beast::flat_buffer& buf, size_t messageMax, std::shared_ptr<Count> count,
               bool agent, const std::function<Core::Id(std::shared_ptr<Link>)>& open) {
    const auto early = buf.data();
    const std::string_view rest(static_cast<const char*>(early.data()), early.size());
    auto go = [&](auto conn) {
      const Core::Id id = open(conn);
      conn->start(Sink{&d.core, id, agent}, rest);
    };
    if constexpr (std::is_same_v<S, beast::tcp_stream>) {
      go(std::make_shared<WsConn<tcp::socket>>(s.release_socket(), messageMax, cfg.limits,
                                               readBuffer, std::move(count)));
    } else {
      beast::get_lowest_layer(s).expires_never();
      go(std::make_shared<WsConn<S>>(std::move(s), messageMax, cfg.limits, readBuffer,
                                     std::move(count)));
    }
  }

  template <class S>
  awaitable<void> agentUpgrade(S s, beast::flat_buffer& buf, http::request<http::empty_body> req,
                               Target target, Ip client, std::shared_ptr<Count> count) {
    const GateAnswer gate = co_await answerOf<GateAnswer>([&](auto done) {
      d.gate.check(client, req.count(http::field::origin) != 0, target, done);
    });
    if (gate.status != 0) {
      const auto st = static_cast<http::status>(gate.status);
      co_await reply(s, req, st, "text/plain", gate.status == 429 ? "slow down\n" : "refused\n");
      co_return;
    }
    if (!co_await accept(s, req)) co_return;
    const std::string pc = gate.pc;
    const bool returning = gate.auth == Auth::ok;
    carryOn(
        std::move(s), buf, cfg.limits.agentFrameMax, std::move(count), true,
        [&](std::shared_ptr<Link> l) { return d.core.agentOpened(pc, std::move(l), returning); });
  }

  template <class S>
  awaitable<void> phoneUpgrade(S s, beast::flat_buffer& buf, http::request<http::empty_body> req,
                               Ip client, std::shared_ptr<Count> count) {
    const std::string origin(req[http::field::origin]);
    const bool originOk = origin.empty() ? (cfg.allowNoOrigin && !req.count(http::field::origin))
                                         : origin == cfg.origin();
    if (!originOk) {
      co_await reply(s, req, http::status::forbidden, "text/plain", "forbidden\n");
      co_return;
    }
    if (!co_await accept(s, req)) co_return;
    carryOn(std::move(s), buf, cfg.limits.phoneFrameMax, std::move(count), false,
            [&](std::shared_ptr<Link> l) { return d.core.phoneOpened(client, std::move(l)); });
  }
};

Server::Server(Deps deps, const Config& cfg)
    : impl_(std::make_shared<Impl>(std::move(deps), cfg)) {}

Server::~Server() {
  stop();
}

std::string Server::start() {
  bool anyTls = false;
  for (const auto& l : impl_->cfg.listen) anyTls = anyTls || l.tls;
  if (anyTls) {
    if (std::string e = impl_->loadTls(); !e.empty()) return e;
  }
  for (const auto& l : impl_->cfg.listen) {
    beast::error_code ec;
    auto acc = std::make_unique<tcp::acceptor>(impl_->d.io);
    const tcp::endpoint ep(asio::ip::make_address(l.host, ec), l.port);
    if (ec) return "listen " + l.host + ": " + ec.message();
    acc->open(ep.protocol(), ec);
    if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return "listen " + l.host + ":" + std::to_string(l.port) + ": " + ec.message();
    impl_->acceptors.push_back(std::move(acc));
    impl_->acceptorOf.push_back(l);
  }
  for (size_t i = 0; i < impl_->acceptors.size(); ++i) {
    asio::co_spawn(impl_->d.io, impl_->acceptLoop(*impl_->acceptors[i], impl_->acceptorOf[i]),
                   asio::detached);
  }
  return "";
}

std::string Server::reloadTls() {
  if (!impl_->tls) return "";
  return impl_->loadTls();
}

unsigned short Server::port(size_t listener) const {
  if (listener >= impl_->acceptors.size()) return 0;
  beast::error_code ec;
  return impl_->acceptors[listener]->local_endpoint(ec).port();
}

void Server::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  for (auto& a : impl_->acceptors) {
    beast::error_code ec;
    a->close(ec);
  }
}

}  // namespace hub
