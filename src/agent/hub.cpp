// The hub link: one outbound WebSocket to the signalling hub (Boost.Beast over Asio, TLS by
// OpenSSL), the messages on it, pairing codes and the ICE server list.
//
// Threads: the Run task dials, reads and dispatches; every network operation runs on one
// private I/O thread, and the calling task waits for its result. Handlers on the I/O thread
// never take mu, so a task that holds mu while it waits for a write cannot block them.
#include "hub.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>  // before the Asio coroutine headers, which use std::exchange

#include "common.h"
#include "config.h"
#include "json_depth.h"
#include "keys.h"
#include "log.h"
#include "pairing.h"
#include "platform.h"

namespace tovi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;
using std::chrono::milliseconds;

namespace {

constexpr size_t kMaxMessage = 1048576;
constexpr size_t kDiscoveryLimit = 4096;

// ---------------------------------------------------------------------------------------
// Addresses

struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;
  std::string target;  // path and query, at least "/"
  bool tls = false;
  // Host header value: host, plus ":port" when not the scheme's default.
  std::string hostHeader() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != (tls ? "443" : "80")) h += ":" + port;
    return h;
  }
  // host:port for error texts (never the target, which may carry the credential).
  std::string hostPort() const {
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
  }
};

std::optional<Url> parseUrl(const std::string& s) {
  const size_t sep = s.find("://");
  if (sep == std::string::npos) return std::nullopt;
  Url u;
  u.scheme = s.substr(0, sep);
  std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (u.scheme == "ws" || u.scheme == "http")
    u.tls = false;
  else if (u.scheme == "wss" || u.scheme == "https")
    u.tls = true;
  else
    return std::nullopt;
  std::string rest = s.substr(sep + 3);
  const size_t slash = rest.find_first_of("/?#");
  std::string auth = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (const size_t hash = u.target.find('#'); hash != std::string::npos) u.target.resize(hash);
  if (u.target.empty() || u.target[0] != '/') u.target.insert(0, "/");
  if (const size_t at = auth.rfind('@'); at != std::string::npos) auth.erase(0, at + 1);
  if (!auth.empty() && auth[0] == '[') {
    const size_t close = auth.find(']');
    if (close == std::string::npos) return std::nullopt;
    u.host = auth.substr(1, close - 1);
    if (close + 1 < auth.size()) {
      if (auth[close + 1] != ':') return std::nullopt;
      u.port = auth.substr(close + 2);
    }
  } else if (const size_t colon = auth.rfind(':'); colon != std::string::npos) {
    u.host = auth.substr(0, colon);
    u.port = auth.substr(colon + 1);
  } else {
    u.host = auth;
  }
  if (u.host.empty()) return std::nullopt;
  if (u.port.empty()) u.port = u.tls ? "443" : "80";
  if (!std::all_of(u.port.begin(), u.port.end(), [](unsigned char c) { return std::isdigit(c); }))
    return std::nullopt;
  return u;
}

// A form value: unreserved characters kept, blank as "+", everything else %XX.
std::string formEscape(std::string_view v) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (const char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool isIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Server name indication and the name the certificate must carry.
bool prepareTls(SSL* s, const std::string& host) {
  if (isIpLiteral(host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) == 1;
  }
  if (SSL_set_tlsext_host_name(s, host.c_str()) != 1) return false;
  return SSL_set1_host(s, host.c_str()) == 1;
}

std::string tlsError(const error_code& ec, SSL* s) {
  std::string msg = "tls: " + ec.message();
  if (s) {
    const long v = SSL_get_verify_result(s);
    if (v != X509_V_OK) msg += " (" + std::string(X509_verify_cert_error_string(v)) + ")";
  }
  return msg;
}

// ---------------------------------------------------------------------------------------
// Received records: members matched by exact name first, then without regard to case;
// unknown members ignored; a member of the wrong type drops the whole message.

enum class Kind { Str, Raw };
struct Field {
  const char* name;
  Kind kind;
  std::string* dst;
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool readRecord(const nlohmann::ordered_json& j, std::initializer_list<Field> fields) {
  if (j.is_null()) return true;  // null fills nothing
  if (!j.is_object()) return false;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const Field* f = nullptr;
    for (const Field& c : fields)
      if (it.key() == c.name) f = &c;
    if (!f)
      for (const Field& c : fields)
        if (equalFold(it.key(), c.name)) {
          f = &c;
          break;
        }
    if (!f) continue;
    const auto& v = it.value();
    if (f->kind == Kind::Str) {
      if (v.is_string())
        *f->dst = v.get<std::string>();
      else if (!v.is_null())
        return false;
    } else {
      *f->dst = v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
  }
  return true;
}

std::optional<nlohmann::ordered_json> parseJson(std::string_view text) {
  if (!jsonDepthWithin(text)) return std::nullopt;
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

struct HubMsg {
  std::string T, Sid, M, Servers, App;
};

std::optional<HubMsg> parseHubMsg(std::string_view data) {
  auto j = parseJson(data);
  if (!j) return std::nullopt;
  HubMsg h;
  if (!readRecord(*j, {{"t", Kind::Str, &h.T},
                       {"sid", Kind::Str, &h.Sid},
                       {"m", Kind::Raw, &h.M},
                       {"servers", Kind::Raw, &h.Servers},
                       {"app", Kind::Str, &h.App}}))
    return std::nullopt;
  return h;
}

std::optional<PhoneMsg> parsePhoneMsg(std::string_view raw) {
  auto j = parseJson(raw);
  if (!j) return std::nullopt;
  PhoneMsg m;
  if (!readRecord(*j, {{"t", Kind::Str, &m.T},
                       {"code", Kind::Str, &m.Code},
                       {"pub", Kind::Str, &m.Pub},
                       {"name", Kind::Str, &m.Name},
                       {"keyId", Kind::Str, &m.KeyID},
                       {"sdp", Kind::Str, &m.SDP},
                       {"sig", Kind::Str, &m.Sig},
                       {"commit", Kind::Str, &m.Commit},
                       {"proof", Kind::Str, &m.Proof},
                       {"nonce", Kind::Str, &m.Nonce}}))
    return std::nullopt;
  return m;
}

// Six decimal digits, uniform over 000000-999999, from the OS random source.
std::string randomCode() {
  constexpr uint32_t kLimit = 4294000000u;  // largest multiple of 1,000,000 below 2^32
  uint32_t v = 0;
  for (;;) {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) continue;
    v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    if (v < kLimit) break;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
  return buf;
}

// ---------------------------------------------------------------------------------------
// The network connection

class WsConn : public HubConn {
 public:
  // Reads one message with the given deadline; returns {error, data}; error "" on success.
  virtual std::pair<std::string, std::string> read(milliseconds deadline) = 0;
  // Closes the network connection at once, without a closing handshake.
  virtual void closeNow() = 0;
};

template <class Next>
class WsConnT : public WsConn, public std::enable_shared_from_this<WsConnT<Next>> {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, beast::tcp_stream>;

  template <class... A>
  WsConnT(asio::io_context& ioc, milliseconds writeDeadline, A&&... a)
      : ioc_(ioc),
        ws_(std::forward<A>(a)...),
        readTimer_(ioc),
        writeTimer_(ioc),
        writeDeadline_(writeDeadline) {}

  // Connect, TLS, upgrade; "" on success.
  asio::awaitable<std::string> dial(Url u, std::shared_ptr<bool> timedOut) {
    auto tok = asio::redirect_error(asio::use_awaitable, ec_);
    tcp::resolver res(ioc_);
    resolver_ = &res;
    auto results = co_await res.async_resolve(u.host, u.port, tok);
    resolver_ = nullptr;
    if (*timedOut) co_return "dial " + u.hostPort() + ": timeout";
    if (ec_) co_return "dial " + u.hostPort() + ": lookup: " + ec_.message();
    co_await beast::get_lowest_layer(ws_).async_connect(results, tok);
    if (*timedOut) co_return "dial " + u.hostPort() + ": timeout";
    if (ec_) co_return "dial " + u.hostPort() + ": " + ec_.message();
    if constexpr (kTls) {
      if (!prepareTls(ws_.next_layer().native_handle(), u.host))
        co_return "dial " + u.hostPort() + ": tls: bad host name";
      co_await ws_.next_layer().async_handshake(ssl::stream_base::client, tok);
      if (*timedOut) co_return "dial " + u.hostPort() + ": timeout";
      if (ec_)
        co_return "dial " + u.hostPort() + ": " + tlsError(ec_, ws_.next_layer().native_handle());
    }
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxMessage);
    // No request headers beyond the upgrade's own.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& r) { r.erase(http::field::user_agent); }));
    websocket::response_type resp;
    co_await ws_.async_handshake(resp, u.hostHeader(), u.target, tok);
    if (*timedOut) co_return "dial " + u.hostPort() + ": timeout";
    if (ec_) {
      std::string msg = "dial " + u.hostPort() + ": bad handshake";
      if (resp.result_int() != 0) msg += " (HTTP " + std::to_string(resp.result_int()) + ")";
      co_return msg + ": " + ec_.message();
    }
    co_return "";
  }

  // Dial time-out: stop whatever step is running.
  void abortDial() {
    if (resolver_) resolver_->cancel();
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  std::string writeText(const std::string& text) override {
    if (broken_) return "connection lost";
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    auto s = std::make_shared<std::string>(text);
    auto self = this->shared_from_this();
    asio::post(ioc_, [self, s, p] {
      auto done = std::make_shared<bool>(false);
      self->writeTimer_.expires_after(self->writeDeadline_);
      self->writeTimer_.async_wait([self, p, done](error_code ec) {
        if (ec || *done) return;
        *done = true;
        self->fail();
        p->set_value("write deadline exceeded");
      });
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(*s), [self, s, p, done](error_code ec, size_t) {
        if (*done) return;
        *done = true;
        self->writeTimer_.cancel();
        if (ec) self->fail();
        p->set_value(ec ? ec.message() : "");
      });
    });
    return f.get();
  }

  std::pair<std::string, std::string> read(milliseconds deadline) override {
    auto p = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
    auto f = p->get_future();
    auto self = this->shared_from_this();
    asio::post(ioc_, [self, p, deadline] {
      self->readTimedOut_ = false;
      self->readTimer_.expires_after(deadline);
      self->readTimer_.async_wait([self](error_code ec) {
        if (ec) return;
        self->readTimedOut_ = true;
        error_code ignored;
        beast::get_lowest_layer(self->ws_).socket().close(ignored);
      });
      self->ws_.async_read(self->buf_, [self, p](error_code ec, size_t) {
        self->readTimer_.cancel();
        if (ec) {
          p->set_value({self->readTimedOut_ ? "read deadline exceeded (no message)"
                                            : (ec.message().empty() ? "read failed" : ec.message()),
                        ""});
          return;
        }
        std::string data = beast::buffers_to_string(self->buf_.data());
        self->buf_.consume(self->buf_.size());
        p->set_value({"", std::move(data)});
      });
    });
    return f.get();
  }

  // A write that failed leaves the stream unusable: the connection ends, so the read loop
  // sees the loss and the link dials again. Runs on the I/O thread.
  void fail() {
    broken_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
    readTimer_.cancel();
  }

  void closeNow() override {
    auto self = this->shared_from_this();
    asio::post(ioc_, [self] {
      error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).socket().close(ec);
      self->readTimer_.cancel();
      self->writeTimer_.cancel();
    });
  }

 private:
  asio::io_context& ioc_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buf_;
  asio::steady_timer readTimer_, writeTimer_;
  milliseconds writeDeadline_;
  error_code ec_;
  tcp::resolver* resolver_ = nullptr;
  bool readTimedOut_ = false;
  std::atomic<bool> broken_{false};
};

using PlainConn = WsConnT<beast::tcp_stream>;
using TlsConn = WsConnT<beast::ssl_stream<beast::tcp_stream>>;

struct IceQueue {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::string> text;
  void put(const std::string& t) {
    {
      std::lock_guard l(m);
      if (text) return;  // room for one value only
      text = t;
    }
    cv.notify_all();
  }
};

}  // namespace

size_t addRootCertificates(SSL_CTX* ctx, const std::vector<std::string>& der) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  size_t read = 0;
  for (const auto& d : der) {
    if (d.empty() || d.size() > static_cast<size_t>(LONG_MAX)) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(d.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
    if (cert == nullptr) continue;
    ++read;
    X509_STORE_add_cert(store, cert);  // one already there is refused, harmlessly
    X509_free(cert);
  }
  return read;
}

// -----------------------------------------------------------------------------------------

// One pairing attempt, from its "pair" to "paired" or "pairfail".
struct PairAttempt {
  std::string sid;
  std::string id;         // names the request in the panel
  std::string pub;        // as received
  std::string pubRaw;     // its 65 bytes
  std::string name;       // as stored and shown: "Phone" when none was sent
  std::string commitRaw;  // SHA-256 of the phone's nonce
  std::string na;         // our nonce
  std::string check;      // once the phone's nonce came
  bool proven = false;    // the "pair" proved it holds the QR secret
  bool asked = false;     // its "pairnonce" came: the user is asked
  Clock::time_point deadline{};
  CodeFrom codeFrom = CodeFrom::panel;
};

struct Hub::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  ssl::context tls{ssl::context::tls_client};
  std::thread io;

  std::mutex mu;  // conn, online, iceWait, code, codeExp; held for the whole of each write
  std::shared_ptr<HubConn> conn;
  bool online = false;
  std::vector<std::shared_ptr<IceQueue>> iceWait;
  std::string code;
  time_point codeExp{};
  std::string codeSecret;  // the QR code's secret, raw
  CodeFrom codeFrom = CodeFrom::panel;
  std::optional<PairAttempt> attempt;  // at most one per code
  std::string appURL;                  // where the hub says its phone app lives

  // The pairing timer: wakes at the attempt's deadline and ends it.
  std::mutex timerMu;
  std::condition_variable timerCv;
  std::optional<time_point> timerAt;
  bool timerQuit = false;
  std::thread timerThread;
  std::atomic<std::shared_ptr<std::function<void(const PairRequest&)>>> onRequest;

  std::mutex iceMu;
  std::string iceText;
  time_point iceAt{};

  std::atomic<std::shared_ptr<std::function<void()>>> onChange;
  std::atomic<SessionSink*> sink{nullptr};

  std::mutex discMu;  // discoveredHub only
  std::string discoveredHub;

  // Run's sleeps, cut short by stop().
  std::mutex stopMu;
  std::condition_variable stopCv;
  bool stopping = false;
  std::shared_ptr<WsConn> live;  // the connection Run reads, for stop()

  Impl() {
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

  // Runs the dial on the I/O thread, bounded by limit. Returns the connection or the error.
  std::pair<std::shared_ptr<WsConn>, std::string> dial(const Url& u, milliseconds limit,
                                                       milliseconds writeDeadline) {
    auto timedOut = std::make_shared<bool>(false);
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    std::shared_ptr<WsConn> c;
    auto timer = std::make_shared<asio::steady_timer>(ioc);
    auto finish = [p, timer](std::exception_ptr e, std::string r) {
      timer->cancel();
      p->set_value(e ? std::string("dial failed") : std::move(r));
    };
    if (u.tls) {
      auto t = std::make_shared<TlsConn>(ioc, writeDeadline, ioc, tls);
      c = t;
      timer->expires_after(limit);
      timer->async_wait([t, timedOut](error_code ec) {
        if (ec) return;
        *timedOut = true;
        t->abortDial();
      });
      asio::co_spawn(ioc, t->dial(u, timedOut), finish);
    } else {
      auto t = std::make_shared<PlainConn>(ioc, writeDeadline, ioc);
      c = t;
      timer->expires_after(limit);
      timer->async_wait([t, timedOut](error_code ec) {
        if (ec) return;
        *timedOut = true;
        t->abortDial();
      });
      asio::co_spawn(ioc, t->dial(u, timedOut), finish);
    }
    std::string err = f.get();
    if (!err.empty()) return {nullptr, err};
    return {c, ""};
  }

  // One HTTP GET; fills status and up to limit bytes of the body. "" or the error.
  asio::awaitable<std::string> getOnce(Url u, std::shared_ptr<bool> timedOut,
                                       std::shared_ptr<std::function<void()>> abort, int& status,
                                       std::string& location, std::string& body) {
    error_code ec;
    auto tok = asio::redirect_error(asio::use_awaitable, ec);
    tcp::resolver res(ioc);
    std::optional<beast::tcp_stream> plain;
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
    if (u.tls)
      secure.emplace(ioc, tls);
    else
      plain.emplace(ioc);
    beast::tcp_stream& tcpS = u.tls ? beast::get_lowest_layer(*secure) : *plain;
    *abort = [&] {
      res.cancel();
      error_code e2;
      tcpS.socket().close(e2);
    };
    // The time-out must not reach these locals once this frame is gone.
    struct Reset {
      std::shared_ptr<std::function<void()>> a;
      ~Reset() { *a = nullptr; }
    } reset{abort};
    auto results = co_await res.async_resolve(u.host, u.port, tok);
    if (*timedOut) co_return "timeout";
    if (ec) co_return "lookup " + u.host + ": " + ec.message();
    co_await tcpS.async_connect(results, tok);
    if (*timedOut) co_return "timeout";
    if (ec) co_return "connect " + u.hostPort() + ": " + ec.message();
    http::request<http::empty_body> req{http::verb::get, u.target, 11};
    req.set(http::field::host, u.hostHeader());
    req.set(http::field::user_agent, "ToviRemote/" TOVI_VERSION);
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());  // boost::none is mishandled
    char chunk[kDiscoveryLimit];
    auto readBody = [&](auto& stream) -> asio::awaitable<std::string> {
      co_await http::async_write(stream, req, tok);
      if (*timedOut) co_return "timeout";
      if (ec) co_return "write: " + ec.message();
      co_await http::async_read_header(stream, buf, parser, tok);
      if (*timedOut) co_return "timeout";
      if (ec) co_return "read: " + ec.message();
      status = static_cast<int>(parser.get().result_int());
      location = std::string(parser.get()[http::field::location]);
      // From here on a failure only cuts the body short.
      while (!parser.is_done() && body.size() < kDiscoveryLimit) {
        parser.get().body().data = chunk;
        parser.get().body().size = kDiscoveryLimit - body.size();
        co_await http::async_read_some(stream, buf, parser, tok);
        body.append(chunk, kDiscoveryLimit - body.size() - parser.get().body().size);
        if (ec == http::error::need_buffer) ec = {};
        if (ec || *timedOut) break;
      }
      co_return "";
    };
    std::string r;
    if (u.tls) {
      if (!prepareTls(secure->native_handle(), u.host)) co_return "tls: bad host name";
      co_await secure->async_handshake(ssl::stream_base::client, tok);
      if (*timedOut) co_return "timeout";
      if (ec) co_return tlsError(ec, secure->native_handle());
      r = co_await readBody(*secure);
    } else {
      r = co_await readBody(*plain);
    }
    error_code e2;
    tcpS.socket().shutdown(tcp::socket::shutdown_both, e2);
    tcpS.socket().close(e2);
    co_return r;
  }
};

// -----------------------------------------------------------------------------------------

Hub::Hub(ConfigStore& cfg, HubOptions opts, const Clock& clock)
    : cfg_(cfg), opts_(std::move(opts)), clock_(clock), impl_(std::make_unique<Impl>()) {
  Impl& I = *impl_;
  I.timerThread = std::thread([this, &I] {
    std::unique_lock l(I.timerMu);
    while (!I.timerQuit) {
      if (!I.timerAt) {
        I.timerCv.wait(l);
        continue;
      }
      const auto at = *I.timerAt;
      const auto left = at - clock_.now();
      if (left < time_point::duration::zero()) {
        I.timerAt.reset();
        l.unlock();
        expirePairing();
        l.lock();
        continue;
      }
      // A little past the deadline: an attempt ends once the time is after it.
      I.timerCv.wait_for(l, left + milliseconds(1), [&] { return I.timerQuit || I.timerAt != at; });
    }
  });
}

Hub::~Hub() {
  stop();
  {
    std::lock_guard l(impl_->timerMu);
    impl_->timerQuit = true;
  }
  impl_->timerCv.notify_all();
  if (impl_->timerThread.joinable()) impl_->timerThread.join();
  impl_.reset();
}

void Hub::setOnRequest(std::function<void(const PairRequest&)> cb) {
  impl_->onRequest.store(
      cb ? std::make_shared<std::function<void(const PairRequest&)>>(std::move(cb)) : nullptr);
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

bool hubAddressAllowed(std::string_view url) {
  auto u = parseUrl(std::string(url));
  if (!u) return true;  // not an address at all: the dial reports it
  if (u->scheme != "ws") return true;
  std::string host = u->host;
  std::transform(host.begin(), host.end(), host.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (host == "localhost") return true;
  error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

std::string appAddressFor(std::string_view hubURL, std::string_view told,
                          std::string_view appHost) {
  auto lower = [](std::string v) {
    std::transform(v.begin(), v.end(), v.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return v;
  };
  const auto hub = parseUrl(std::string(hubURL));
  const bool hubOk = hub && (hub->scheme == "ws" || hub->scheme == "wss");
  if (appAddressOk(told) && told.find('@') == std::string_view::npos) {
    const auto app = parseUrl(std::string(told));
    if (app && app->scheme == "https") {
      const std::string host = lower(app->host);
      if (host == lower(std::string(appHost))) return std::string(told);
      if (hubOk && host == lower(hub->host)) return std::string(told);
      // A hub on this machine is the user's own (local mode): its phones reach it at the
      // network address it names, which is never the loopback one the agent dials.
      if (hubOk && hub->scheme == "ws" && hubAddressAllowed(hubURL)) return std::string(told);
    }
  }
  if (!hubOk) return "https://" + std::string(appHost) + "/remote/app";
  std::string h = hub->host.find(':') != std::string::npos ? "[" + hub->host + "]" : hub->host;
  if (hub->port != (hub->tls ? "443" : "80")) h += ":" + hub->port;
  return "https://" + h + "/remote/app";
}

bool appAddressOk(std::string_view a) {
  if (a.rfind("https://", 0) != 0 || a.size() <= 8 || a.size() > 300) return false;
  for (char c : a) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u >= 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\') {
      return false;
    }
  }
  return true;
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
  // One request, bounded by one time-out; a redirect is just another status than 200.
  auto u = parseUrl(opts_.discoveryURL);
  if (!u || u->scheme.rfind("http", 0) != 0) {
    logf("discover: unsupported address");
    return "";
  }
  auto timedOut = std::make_shared<bool>(false);
  auto abort = std::make_shared<std::function<void()>>();
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  int status = 0;
  std::string location, body;
  asio::steady_timer timer(impl_->ioc);
  timer.expires_after(opts_.discoverTimeout);
  timer.async_wait([timedOut, abort](error_code ec) {
    if (ec) return;
    *timedOut = true;
    if (*abort) (*abort)();
  });
  asio::co_spawn(impl_->ioc, impl_->getOnce(*u, timedOut, abort, status, location, body),
                 [p](std::exception_ptr e, std::string r) {
                   p->set_value(e ? std::string("request failed") : std::move(r));
                 });
  std::string err = f.get();
  {
    // The timer lives on this stack: cancel it on the I/O thread and wait for that.
    std::promise<void> done;
    asio::post(impl_->ioc, [&] {
      timer.cancel();
      done.set_value();
    });
    done.get_future().wait();
  }
  if (!err.empty()) {
    logf("discover: %s", peerText(err).c_str());
    return "";
  }
  if (status != 200) return "";
  // The first JSON value in the first 4096 bytes, an object with a string "hub".
  if (!jsonDepthWithin(body)) return "";
  nlohmann::ordered_json j;
  try {
    std::istringstream in(body);
    in >> j;
  } catch (...) {
    return "";
  }
  if (!j.is_object()) return "";
  std::string hub;
  if (!readRecord(j, {{"hub", Kind::Str, &hub}})) return "";
  if (hub.size() >= 6 && hub.compare(0, 6, "wss://") == 0) return hub;
  return "";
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
      std::tie(c, err) = I.dial(*pu, opts_.dialTimeout, opts_.writeDeadline);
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
    pairingGone(h->Sid);  // the phone's Cancel, or it went away
    if (SessionSink* s = impl_->sink.load()) s->closeSession(h->Sid);
  } else if (h->T == "ice") {
    std::vector<std::shared_ptr<IceQueue>> waiting;
    {
      std::lock_guard l(impl_->mu);
      waiting.swap(impl_->iceWait);
    }
    for (auto& q : waiting) q->put(h->Servers);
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
      pair(h->Sid, *m);
    } else if (m->T == "pairnonce") {
      pairNonce(h->Sid, *m);
    } else if (m->T == "hello") {
      // The session side queues the start and returns at once.
      if (SessionSink* s = impl_->sink.load()) s->startSession(h->Sid, m->KeyID);
    } else if (m->T == "answer") {
      if (SessionSink* s = impl_->sink.load()) s->answerSession(h->Sid, m->SDP, m->Sig);
    }
  }
}

// ---- pairing codes ----

namespace {

nlohmann::json pairFail(const char* why) {
  return {{"t", "pairfail"}, {"why", why}};
}

}  // namespace

std::pair<std::string, Hub::time_point> Hub::NewCode(CodeFrom from) {
  const std::string c = randomCode();
  const std::string secret = pairRandom(kPairSecretBytes);
  time_point exp;
  std::optional<PairAttempt> ended;
  {
    std::lock_guard l(impl_->mu);
    impl_->code = c;
    impl_->codeExp = exp = clock_.now() + opts_.codeTTL;
    impl_->codeSecret = secret;
    impl_->codeFrom = from;
    // An attempt on the code this one replaces can no longer be allowed.
    ended.swap(impl_->attempt);
  }
  if (ended) endDenied(*ended);
  armTimer();
  pushCode();
  changed();
  return {c, exp};
}

std::pair<std::string, Hub::time_point> Hub::Code() {
  std::lock_guard l(impl_->mu);
  if (!impl_->code.empty() && clock_.now() > impl_->codeExp) impl_->code.clear();
  return {impl_->code, impl_->codeExp};
}

std::pair<std::string, std::string> Hub::CodeSecret() {
  std::lock_guard l(impl_->mu);
  if (!impl_->code.empty() && clock_.now() > impl_->codeExp) impl_->code.clear();
  if (impl_->code.empty()) return {"", ""};
  return {impl_->code, b64url(impl_->codeSecret)};
}

void Hub::pushCode() {
  auto [c, exp] = Code();
  if (c.empty() || exp - clock_.now() <= time_point::duration::zero()) return;
  send(nlohmann::json{{"t", "code"}, {"hash", sha256Hex(c)}});
}

void Hub::clearCode() {
  {
    std::lock_guard l(impl_->mu);
    impl_->code.clear();
  }
  changed();
}

void Hub::reply(const std::string& sid, nlohmann::json msg) {
  send(nlohmann::json{{"t", "to"}, {"sid", sid}, {"m", std::move(msg)}});
}

void Hub::armTimer() {
  std::optional<time_point> at;
  {
    std::lock_guard l(impl_->mu);
    if (impl_->attempt) at = impl_->attempt->deadline;
  }
  {
    std::lock_guard l(impl_->timerMu);
    impl_->timerAt = at;
  }
  impl_->timerCv.notify_all();
}

// An attempt that has left the state ends "denied": the phone is told, one log line.
void Hub::endDenied(const PairAttempt& a) {
  armTimer();
  reply(a.sid, pairFail("denied"));
  logf("pairing refused: %s", peerText(a.name).c_str());
}

// Takes the attempt named id out of the state, if it is there (and, with asked, waits for
// the user); its code goes with it when clearCode.
std::optional<PairAttempt> Hub::takeAttempt(const std::string& id, bool clearCode, bool asked) {
  std::optional<PairAttempt> a;
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->attempt || impl_->attempt->id != id) return std::nullopt;
    if (asked && !impl_->attempt->asked) return std::nullopt;
    a.swap(impl_->attempt);
    if (clearCode) impl_->code.clear();
  }
  armTimer();
  return a;
}

void Hub::complete(const PairAttempt& a) {
  const std::string keyId = randB64(12);
  cfg_.addPhone(Phone{keyId, a.pub, a.name, nowMillis(), 0});
  changed();  // the code went with the attempt
  const std::string pc = cfg_.locked([](Config& cf) { return cf.PCID; });
  reply(a.sid, {{"t", "paired"},
                {"pc", pc},
                {"keyId", keyId},
                {"agentPub", cfg_.agentPubB64()},
                {"name", hostName()}});
  logf("paired %s", peerText(a.name).c_str());
}

void Hub::pair(const std::string& sid, const PhoneMsg& m) {
  auto [c, exp] = Code();
  if (c.empty() || clock_.now() > exp) return reply(sid, pairFail("wrong"));
  if (m.Code.size() != c.size() || CRYPTO_memcmp(m.Code.data(), c.data(), c.size()) != 0) {
    return reply(sid, pairFail("wrong"));
  }
  PairAttempt a;
  if (parsePub(m.Pub).key.empty()) return reply(sid, pairFail("bad"));
  a.pubRaw = b64Decode(m.Pub).value_or("");
  const auto commit = b64Decode(m.Commit);
  if (!commit || commit->size() != kPairCommitBytes) return reply(sid, pairFail("bad"));
  a.commitRaw = *commit;
  std::string secret;
  bool busy = false;
  {
    std::lock_guard l(impl_->mu);
    busy = impl_->attempt.has_value();
    secret = impl_->codeSecret;
    a.codeFrom = impl_->codeFrom;
  }
  // One attempt at a time per code: the one that waits is left alone.
  if (busy) return reply(sid, pairFail("busy"));
  if (!m.Proof.empty()) {
    // A wrong proof is the doing of the hub or a stranger, not a refusal by the user.
    if (!proofMatches(m.Proof, pairProof(secret, m.Pub, m.Name, m.Commit))) {
      return reply(sid, pairFail("bad"));
    }
    a.proven = true;
  }
  a.sid = sid;
  a.id = randB64(12);
  a.pub = m.Pub;
  a.name = m.Name.empty() ? "Phone" : m.Name;
  a.na = pairRandom(kPairNonceBytes);
  a.deadline = std::min(clock_.now() + opts_.approvalTTL, exp);
  const std::string nonce = b64Encode(a.na);
  const char* fail = nullptr;
  {
    std::lock_guard l(impl_->mu);
    // The code may have been replaced while the checks ran.
    if (impl_->code != c || impl_->codeSecret != secret)
      fail = "wrong";
    else if (impl_->attempt)
      fail = "busy";
    else
      impl_->attempt = a;
  }
  if (fail) return reply(sid, pairFail(fail));
  armTimer();
  const std::string agentPub = cfg_.agentPubB64();
  nlohmann::json wait{{"t", "pairwait"}, {"agentPub", agentPub}, {"nonce", nonce}};
  if (a.proven) wait["proof"] = pairwaitProof(secret, agentPub, nonce);
  reply(sid, std::move(wait));
}

void Hub::pairNonce(const std::string& sid, const PhoneMsg& m) {
  std::optional<PairAttempt> a;
  {
    std::lock_guard l(impl_->mu);
    // One "pairnonce" per attempt, from the phone that sent its "pair".
    if (!impl_->attempt || impl_->attempt->sid != sid || impl_->attempt->asked) return;
    a = impl_->attempt;
  }
  const auto np = b64Decode(m.Nonce);
  if (!np || !opensCommitment(*np, a->commitRaw)) {
    // Not the nonce the phone committed to: the attempt ends, the code stays.
    if (takeAttempt(a->id, false, false)) reply(sid, pairFail("bad"));
    return;
  }
  const std::string agentRaw = b64Decode(cfg_.agentPubB64()).value_or("");
  a->check = checkNumber(agentRaw, a->pubRaw, a->na, *np);
  if (a->proven) {
    // The phone scanned this PC's screen: nobody needs to be asked.
    if (auto done = takeAttempt(a->id, true, false)) complete(*done);
    return;
  }
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->attempt || impl_->attempt->id != a->id) return;
    impl_->attempt->asked = true;
    impl_->attempt->check = a->check;
  }
  changed();
  if (auto cb = impl_->onRequest.load(); cb && *cb) {
    (*cb)(PairRequest{a->id, a->name, a->check, a->codeFrom});
  }
}

std::optional<PairRequest> Hub::Request() {
  expirePairing();
  std::lock_guard l(impl_->mu);
  const auto& a = impl_->attempt;
  if (!a || !a->asked) return std::nullopt;
  return PairRequest{a->id, a->name, a->check, a->codeFrom};
}

bool Hub::Allow(const std::string& id) {
  expirePairing();  // an attempt whose time is up cannot be allowed any more
  auto a = takeAttempt(id, true, true);
  if (!a) return false;
  complete(*a);
  return true;
}

bool Hub::Refuse(const std::string& id) {
  auto a = takeAttempt(id, true, true);
  if (!a) return false;
  changed();
  endDenied(*a);
  return true;
}

void Hub::expirePairing() {
  std::optional<PairAttempt> a;
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->attempt || clock_.now() <= impl_->attempt->deadline) return;
    a.swap(impl_->attempt);
    impl_->code.clear();
  }
  armTimer();
  changed();
  endDenied(*a);
}

// A phone's signalling connection ended: the attempt it made is cancelled.
void Hub::pairingGone(const std::string& sid) {
  std::optional<PairAttempt> a;
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->attempt || impl_->attempt->sid != sid) return;
    a.swap(impl_->attempt);
    impl_->code.clear();
  }
  armTimer();
  changed();
  endDenied(*a);
}

// ---- ICE servers ----

std::string Hub::ICE() {
  {
    std::lock_guard l(impl_->iceMu);
    if (!impl_->iceText.empty() && clock_.now() - impl_->iceAt < opts_.iceCacheTTL)
      return impl_->iceText;
  }
  auto q = std::make_shared<IceQueue>();
  {
    std::lock_guard l(impl_->mu);
    impl_->iceWait.push_back(q);
  }
  send(nlohmann::json{{"t", "ice"}});
  std::optional<std::string> got;
  {
    std::unique_lock l(q->m);
    if (q->cv.wait_for(l, opts_.iceWait, [&] { return q->text.has_value(); })) got = q->text;
  }
  if (got) {
    std::lock_guard l(impl_->iceMu);
    impl_->iceText = *got;
    impl_->iceAt = clock_.now();
    return *got;
  }
  return nlohmann::json::array({{{"urls", {"stun:" + opts_.fallbackStun}}}}).dump();
}

std::string hostName() {
  std::string h = osHostName();
  return h.empty() ? "This PC" : h;
}

}  // namespace tovi
