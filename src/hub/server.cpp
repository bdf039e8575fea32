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
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <unordered_map>

#include "app_files.h"
#include "conns.h"
#include "gate.h"
#include "proto.h"
#include "proxy_header.h"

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

// Requests whose header goes over 8192 bytes fail the parser with header_limit, which serveHttp
// answers with 431 before it closes.
constexpr size_t kHeaderLimit = 8 * 1024;
// Covers TLS 1.2 only; OpenSSL keeps the TLS 1.3 suites in a separate list that this string does
// not touch.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// Browsers keep to HTTPS for this origin for two years once told over HTTPS.
constexpr const char* kHsts = "max-age=63072000";
// Bounds the WebSocket accept and the closing handshake, so a silent peer cannot hold a connection
// in either for longer than 5 seconds.
constexpr auto kCloseTime = seconds(5);

// The result points into the same bytes as s, so it must not outlive the message the field came
// from.
std::string_view sv(beast::string_view s) {
  return {s.data(), s.size()};
}

// Every field of that name, in order, joined with commas (proxies each add a field of their
// own, or append to the last one).
template <class Fields>
std::string joinedField(const Fields& f, beast::string_view name) {
  // Two fields "a, b" and "c" give "a, b,c"; a name that does not occur gives an empty string.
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
  // The caller's executor is captured here because the callback may run elsewhere; posting to it
  // brings the coroutine back where it was.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [ex, start](auto handler) mutable {
        // The completion handler can only be moved, while the callbacks it goes into are
        // std::function and must be copyable, hence the shared pointer. The callback has to be
        // called exactly once: the handler is spent by the first call, and without one the
        // coroutine never resumes.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        start([ex, h](T v) { asio::post(ex, [h, v]() mutable { (*h)(std::move(v)); }); });
      },
      use_awaitable);
}

// One WebSocket, as a Link for the Core: a bounded outbound queue drained by one writer.
template <class S>
class WsConn : public Link, public std::enable_shared_from_this<WsConn<S>> {
 public:
  // The limits are kept by reference and must outlive this object; both upgrade methods pass the
  // ones in Impl's cfg.
  WsConn(websocket::stream<S> ws, const Limits& limits) : ws_(std::move(ws)), L_(limits) {}

  // Queues one text message and never waits. The message being written stays at the front until
  // its write ends, so it still counts against both limits. With queueBytes at 100 and 80 bytes
  // queued, 20 more fit and 21 end the connection.
  void send(std::string text) override {
    if (closing_ || failed_) return;
    if (q_.size() >= L_.queueMessages || bytes_ + text.size() > L_.queueBytes) {
      // A peer that does not read gets no closing handshake it would not read either: the
      // connection ends at once and the queue with it.
      failed_ = true;
      // While a write is running it reads from the front message, so the queue must stay intact
      // here; the writer clears it once that write has returned.
      if (!writing_) {
        q_.clear();
        bytes_ = 0;
      }
      beast::error_code ec;
      // Closing the socket makes the pending read fail too, so readLoop ends and the upgrade
      // method reports the end to the Core.
      beast::get_lowest_layer(ws_).socket().close(ec);
      return;
    }
    bytes_ += text.size();
    // A deque keeps references to its elements valid on push_back, so the write in progress on the
    // front message is not disturbed.
    q_.push_back(std::move(text));
    kick();
  }

  // Messages queued before this call are still written, then the close frame goes out; later sends
  // are dropped. Only the first code counts.
  void close(uint16_t code) override {
    if (closing_ || failed_) return;
    closing_ = true;
    closeCode_ = code;
    kick();
  }

  // Reads until the connection ends, handing each message to onText (binary messages as "").
  awaitable<void> readLoop(std::function<void(std::string_view)> onText) {
    beast::flat_buffer buf;
    for (;;) {
      beast::error_code ec;
      co_await ws_.async_read(buf, asio::redirect_error(use_awaitable, ec));
      // Every end arrives here as an error: the peer's close frame, a lost or locally closed
      // socket, or a message above read_message_max.
      if (ec) break;
      const auto data = buf.data();
      if (ws_.got_text()) {
        // The view points into buf and is valid only during the call, since the bytes are consumed
        // right after it.
        onText(std::string_view(static_cast<const char*>(data.data()), data.size()));
      } else {
        onText({});
      }
      buf.consume(buf.size());
      // One large message would otherwise keep its memory for the rest of a long connection.
      if (buf.capacity() > 16 * 1024) buf.shrink_to_fit();
    }
    // From here send and close do nothing, and a writer still running stops at its next check.
    failed_ = true;
  }

 private:
  // Starts the writer unless one is running. writing_ is set before the coroutine is spawned, so
  // several sends in a row still start just one, as a WebSocket stream allows one write at a time.
  void kick() {
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ws_.get_executor(), writer(this->shared_from_this()), asio::detached);
  }

  // Static with the pointer as a parameter, so the coroutine itself owns the connection and may
  // finish after readLoop's caller has let go of it.
  static awaitable<void> writer(std::shared_ptr<WsConn> self) {
    auto& ws = self->ws_;
    beast::error_code ec;
    // Messages added while a write was waiting are picked up by the next round.
    while (!self->q_.empty() && !self->failed_) {
      ws.text(true);
      co_await ws.async_write(asio::buffer(self->q_.front()),
                              asio::redirect_error(use_awaitable, ec));
      // send or readLoop may have set failed_ during the wait, so it is checked again even when
      // the write itself succeeded.
      if (ec || self->failed_) {
        self->failed_ = true;
        break;
      }
      self->bytes_ -= self->q_.front().size();
      self->q_.pop_front();
    }
    // Reached only when the queue is drained or has failed, which is what puts the close frame
    // behind all queued messages.
    if (self->closing_ && !self->closeSent_ && !self->failed_) {
      self->closeSent_ = true;
      co_await ws.async_close(websocket::close_reason(self->closeCode_),
                              asio::redirect_error(use_awaitable, ec));
    }
    // No write is in progress any more, so the messages can be freed.
    if (self->failed_ || ec) {
      self->q_.clear();
      self->bytes_ = 0;
      beast::get_lowest_layer(ws).close();
    }
    // Nothing suspends between finding the queue empty and this line, except the closing
    // handshake, during which send refuses new messages. So no message can be queued without a
    // writer to send it.
    self->writing_ = false;
  }

  websocket::stream<S> ws_;
  const Limits& L_;
  std::deque<std::string> q_;
  // Sum of the sizes of the messages in q_; it has to change together with the queue.
  size_t bytes_ = 0;
  bool writing_ = false, closing_ = false, closeSent_ = false, failed_ = false;
  uint16_t closeCode_ = websocket::close_code::normal;
};

}  // namespace

// The address goes in verbatim as a further connect-src source, so it must be a single source
// without spaces or semicolons.
std::string contentSecurityPolicy(const std::string& hubAddress) {
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "connect-src 'self' " +
         hubAddress +
         "; manifest-src 'self'; worker-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
         "form-action 'none'";
}

// Owned jointly by the Server, the accept loops and, through Count, each connection, so coroutines
// that outlast the Server still find their state.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Deps d;
  Config cfg;
  std::string csp;
  bool hsts = false;  // the origin is https://
  // Replaced as a whole by loadTls and never altered in place; a connection keeps the context it
  // started with.
  std::shared_ptr<ssl::context> tls;
  // Held by pointer because each accept loop keeps a reference to its acceptor, which must not
  // move when the vector grows.
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  // Same index as acceptors: the settings of each bound listener.
  std::vector<Listener> acceptorOf;
  size_t total = 0;
  ConnTable conns;
  bool stopped = false;

  // Searching backwards from position 0 can match only at the start, so the rfind is a prefix
  // test.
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
    // Keeps Impl alive for as long as the connection's coroutine holds its Count.
    std::shared_ptr<Impl> impl;
    ConnTable::Slot slot;  // released before impl
    explicit Count(std::shared_ptr<Impl> i) : impl(std::move(i)) { ++impl->total; }
    ~Count() { --impl->total; }
    Count(const Count&) = delete;
    Count& operator=(const Count&) = delete;
    // Takes a slot for the address once; when one is already held, later calls return true and
    // leave it as it is. False means the table gave no slot and the connection must end.
    bool claim(const Ip& a) {
      if (!slot.held()) slot = impl->conns.open(a);
      return slot.held();
    }
  };

  // Builds a complete new context and stores it only at the end, so a failed reload leaves the one
  // in use untouched.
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
    // Idle TLS connections give back their read and write buffers, which matters with many quiet
    // WebSockets.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    beast::error_code ec;
    ctx->use_certificate_chain_file(cfg.tlsCert, ec);
    if (ec) return "tls certificate " + cfg.tlsCert + ": " + ec.message();
    // Comes after the certificate so that OpenSSL can refuse a key that does not belong to it.
    ctx->use_private_key_file(cfg.tlsKey, ssl::context::pem, ec);
    if (ec) return "tls key " + cfg.tlsKey + ": " + ec.message();
    tls = std::move(ctx);
    return "";
  }

  awaitable<void> acceptLoop(tcp::acceptor& acc, Listener l) {
    // acc lives inside Impl, so the loop holds Impl while it refers to it.
    auto self = shared_from_this();
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await acc.async_accept(asio::redirect_error(use_awaitable, ec));
      // Checked before the error, because stop() closes the acceptor and so wakes this wait.
      if (stopped) co_return;
      if (ec) {
        if (ec == asio::error::operation_aborted) co_return;
        // Out of descriptors and the like: pause briefly instead of spinning.
        asio::steady_timer t(acc.get_executor(), milliseconds(50));
        co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
        continue;
      }
      // Over the total, the socket is closed without an answer and before a Count exists for it.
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
    // Parses everything received so far on each round, as the header may arrive in pieces. The
    // deadline was set once by the caller and covers all the rounds together.
    for (;;) {
      const auto data = buf.data();
      const ProxyHeader h =
          parseProxyHeader(std::string_view(static_cast<const char*>(data.data()), data.size()));
      if (h.status == ProxyHeader::bad) co_return std::nullopt;
      if (h.status == ProxyHeader::ok) {
        // Only the header is removed: with a length of 28 and 60 bytes received, 32 stay for the
        // TLS handshake or the first request.
        buf.consume(h.length);
        co_return h;
      }
      beast::error_code ec;
      // Limits what is buffered while the header is incomplete to kProxyV2Max bytes in total.
      const size_t n = co_await stream.async_read_some(buf.prepare(kProxyV2Max - buf.size()),
                                                       asio::redirect_error(use_awaitable, ec));
      if (ec) co_return std::nullopt;
      buf.commit(n);
    }
  }

  awaitable<void> connection(tcp::socket sock, Listener l) {
    // Counts towards the total until the last holder of the pointer is gone, whichever way the
    // connection ends.
    auto count = std::make_shared<Count>(shared_from_this());
    beast::error_code ec;
    const auto ep = sock.remote_endpoint(ec);
    // The peer can be gone already, and then there is no address to count it under.
    if (ec) co_return;
    Ip peer{};
    if (auto p = parseIp(ep.address().to_string())) peer = *p;
    sock.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    // Three cases: a PROXY listener claims the address from the header, a direct client is claimed
    // by its own address, and a trusted proxy on a normal listener is left for serveHttp, which
    // learns the client from the request.
    if (l.proxy) {
      // Only the load balancers speak first with a header; anyone else is not let in.
      if (!trusted(peer)) co_return;
      stream.expires_after(cfg.limits.requestTime);
      auto h = co_await readProxyHeader(stream, buf);
      if (!h) co_return;
      // A header may carry no source; the balancer's own address is then the one counted.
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
    auto ctxHold = tls;  // the context lives as long as this connection
    beast::get_lowest_layer(s).expires_after(cfg.limits.requestTime);
    // Bytes that arrived behind the PROXY header are already the start of the TLS handshake, so
    // they are handed over here; reading from the socket alone would miss them.
    co_await s.async_handshake(ssl::stream_base::server, buf.data(),
                               asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    // Starts with an empty buffer, because the old one held encrypted bytes.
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

  // Sends one complete answer and returns whether the connection can carry another request. The
  // body is not copied, so the caller must keep it alive until this returns.
  template <class S>
  awaitable<bool> reply(S& s, const http::request<http::empty_body>& req, http::status st,
                        std::string_view type, std::string_view body,
                        std::string_view location = {}) {
    http::response<http::span_body<const char>> res{st, req.version()};
    strictHeaders(res);
    if (!type.empty())
      res.set(http::field::content_type, beast::string_view(type.data(), type.size()));
    if (!location.empty()) {
      res.set(http::field::location, beast::string_view(location.data(), location.size()));
    }
    if (st == http::status::method_not_allowed) res.set(http::field::allow, "GET");
    res.body() = typename http::span_body<const char>::value_type(body.data(), body.size());
    res.keep_alive(req.keep_alive() && st != http::status::bad_request);
    // Must follow the status and body, from which it derives Content-Length, for example 10 for
    // "not found\n".
    res.prepare_payload();
    beast::error_code ec;
    co_await http::async_write(s, res, asio::redirect_error(use_awaitable, ec));
    co_return !ec && res.keep_alive();
  }

  // Answers requests one after another until a reply ends the connection, a read fails or an
  // upgrade takes the stream over. buf outlives each round because it may already hold the start
  // of the next request.
  template <class S>
  awaitable<void> serveHttp(S s, beast::flat_buffer buf, Ip peer, std::shared_ptr<Count> count) {
    for (;;) {
      // A parser reads one message only, so each round needs a new one. With empty_body, a request
      // that carries a body fails to read and ends the connection.
      http::request_parser<http::empty_body> parser;
      parser.header_limit(kHeaderLimit);
      // Renewed for each request; it also limits how long a kept-alive connection may sit idle.
      beast::get_lowest_layer(s).expires_after(cfg.limits.requestTime);
      beast::error_code ec;
      co_await http::async_read(s, buf, parser, asio::redirect_error(use_awaitable, ec));
      if (ec) {
        if (ec == http::error::header_limit) {
          // No request was completed, so a default one supplies the HTTP version for the answer.
          http::request<http::empty_body> dummy;
          co_await reply(s, dummy, http::status::request_header_fields_too_large, "text/plain",
                         "request header too large\n");
        }
        co_return;
      }
      http::request<http::empty_body> req = parser.release();
      const Ip client =
          clientAddress(peer, joinedField(req, "X-Forwarded-For"), cfg.trustedProxies);
      // The first real claim for clients behind a trusted proxy; for the others the slot is
      // already held.
      if (!count->claim(client)) {
        co_await reply(s, req, http::status::service_unavailable, "text/plain", "busy\n");
        co_return;
      }
      // Runs for every request on the connection, so finished() has to accept repeated calls.
      count->slot.finished();
      auto target = parseTarget(sv(req.target()));
      if (!target) {
        co_await reply(s, req, http::status::bad_request, "text/plain", "bad request\n");
        co_return;
      }
      // Handled here and not in route because an upgrade moves the stream away, after which this
      // loop cannot continue.
      if (websocket::is_upgrade(req)) {
        if (target->path == "/ws/agent") {
          co_await agentUpgrade(std::move(s), std::move(req), *target, client);
          co_return;
        }
        if (target->path == "/ws/phone") {
          co_await phoneUpgrade(std::move(s), std::move(req), client);
          co_return;
        }
        co_await reply(s, req, http::status::not_found, "text/plain", "not found\n");
        co_return;
      }
      if (!co_await route(s, req, target->path)) co_return;
    }
  }

  // The order of the checks decides the answer: POST to an unknown path gets 404, POST to a known
  // one 405, and a plain GET of a WebSocket path 426. Returns reply's answer on whether to go on.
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
    // Without the final slash, relative links in the page would resolve under /remote/ instead of
    // /remote/app/.
    if (path == "/remote/app") {
      co_return co_await reply(s, req, http::status::moved_permanently, "", "", "/remote/app/");
    }
    // Only paths starting with this prefix get this far, so the cut is in range:
    // "/remote/app/main.js" becomes "main.js".
    std::string rel = path.substr(std::string("/remote/app/").size());
    if (rel.empty()) rel = "index.html";
    const app::File* f = app::find(rel);
    if (!f) co_return co_await reply(s, req, http::status::not_found, "text/plain", "not found\n");
    co_return co_await reply(s, req, http::status::ok, app::contentType(rel), f->data);
  }

  template <class S>
  awaitable<void> agentUpgrade(S s, http::request<http::empty_body> req, Target target, Ip client) {
    // The gate decides before the handshake, so a refusal can still be an ordinary HTTP status.
    // The lambda's references stay valid because this coroutine is suspended until the answer
    // comes.
    const GateAnswer gate = co_await answerOf<GateAnswer>([&](auto done) {
      d.gate.check(client, req.count(http::field::origin) != 0, target, done);
    });
    // 0 means go on; other values are used directly as the HTTP status.
    if (gate.status != 0) {
      const auto st = static_cast<http::status>(gate.status);
      co_await reply(s, req, st, "text/plain", gate.status == 429 ? "slow down\n" : "refused\n");
      co_return;
    }
    const std::string pc = gate.pc;
    const Limits& L = cfg.limits;
    websocket::stream<S> ws(std::move(s));
    // The deadline left from reading the request would otherwise cut the WebSocket off; its own
    // timeout option takes over. That option sets no idle limit and sends no pings.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(
        websocket::stream_base::timeout{kCloseTime, websocket::stream_base::none(), false});
    ws.read_message_max(L.agentFrameMax);
    beast::error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto conn = std::make_shared<WsConn<S>>(std::move(ws), cfg.limits);
    Core& core = d.core;
    // Opening, reading and closing share one id and run in this order, so the Core gets
    // agentClosed once the last agentText is done. The last argument is false for a pc whose key
    // was stored just now.
    const Core::Id id = core.agentOpened(pc, conn, gate.auth == Auth::ok);
    co_await conn->readLoop([&core, id](std::string_view t) { core.agentText(id, t); });
    core.agentClosed(id);
  }

  template <class S>
  awaitable<void> phoneUpgrade(S s, http::request<http::empty_body> req, Ip client) {
    // Browsers let any page open a WebSocket to any host, so the Origin is compared here. It must
    // equal cfg.origin() exactly; a missing field passes only with allowNoOrigin, and a field that
    // is present but empty is refused.
    const std::string origin(req[http::field::origin]);
    const bool originOk = origin.empty() ? (cfg.allowNoOrigin && !req.count(http::field::origin))
                                         : origin == cfg.origin();
    if (!originOk) {
      co_await reply(s, req, http::status::forbidden, "text/plain", "forbidden\n");
      co_return;
    }
    websocket::stream<S> ws(std::move(s));
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(
        websocket::stream_base::timeout{kCloseTime, websocket::stream_base::none(), false});
    ws.read_message_max(cfg.limits.phoneFrameMax);
    beast::error_code ec;
    co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto conn = std::make_shared<WsConn<S>>(std::move(ws), cfg.limits);
    Core& core = d.core;
    // Same order as for agents: open, read until the end, then close with the same id.
    const Core::Id id = core.phoneOpened(client, conn);
    co_await conn->readLoop([&core, id](std::string_view t) { core.phoneText(id, t); });
    core.phoneClosed(id);
  }
};

Server::Server(Deps deps, const Config& cfg)
    : impl_(std::make_shared<Impl>(std::move(deps), cfg)) {}

Server::~Server() {
  stop();
}

// Every listener is bound before the first accept loop starts, so an error on a later one returns
// with no connection accepted.
std::string Server::start() {
  bool anyTls = false;
  for (const auto& l : impl_->cfg.listen) anyTls = anyTls || l.tls;
  if (anyTls) {
    if (std::string e = impl_->loadTls(); !e.empty()) return e;
  }
  for (const auto& l : impl_->cfg.listen) {
    beast::error_code ec;
    auto acc = std::make_unique<tcp::acceptor>(impl_->d.io);
    // Takes literal IP addresses only; a host name is reported as an error.
    const tcp::endpoint ep(asio::ip::make_address(l.host, ec), l.port);
    if (ec) return "listen " + l.host + ": " + ec.message();
    acc->open(ep.protocol(), ec);
    // Has to be set before bind, so that a restart can take the port while old connections are
    // still in TIME_WAIT.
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

// Does nothing when no listener uses TLS.
std::string Server::reloadTls() {
  if (!impl_->tls) return "";
  return impl_->loadTls();
}

// Returns 0 for an index out of range and when the acceptor has no local address.
unsigned short Server::port(size_t listener) const {
  if (listener >= impl_->acceptors.size()) return 0;
  beast::error_code ec;
  return impl_->acceptors[listener]->local_endpoint(ec).port();
}

// May be called repeatedly; the destructor calls it too. It closes the acceptors only: established
// connections run on and keep Impl alive.
void Server::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  for (auto& a : impl_->acceptors) {
    beast::error_code ec;
    a->close(ec);
  }
}

}  // namespace hub
