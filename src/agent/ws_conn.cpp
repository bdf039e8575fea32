// The hub link's WebSocket connection (Boost.Beast over Asio, TLS by OpenSSL).
//
// Handlers on the I/O thread never take a lock, so a task that holds the link's lock while
// it waits for a write cannot block them.
#include "ws_conn.h"

#include <openssl/ssl.h>

// clang-format off
#include <utility>  // before the Asio coroutine headers, which use std::exchange
// clang-format on

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <future>
#include <type_traits>

#include "hub_tls.h"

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

// Runs one hub WebSocket over plain TCP or TLS. The dial coroutine must succeed first; after that
// writeText and read each post their work to the I/O thread and block on a future until a handler
// there fulfils the promise. Both must therefore be called from a thread other than the one
// running ioc_. Stream, timers and flags are touched on the I/O thread, so they need no lock;
// broken_ is atomic because writeText reads it on the caller's thread.
template <class Next>
class WsConnT : public WsConn, public std::enable_shared_from_this<WsConnT<Next>> {
 public:
  // Picks the TLS branch of dial at compile time, because a bare TCP stream has no TLS handle or
  // handshake to call.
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
    // Errors land in ec_ instead of being thrown, so every co_await below has to be followed by
    // its own check.
    auto tok = asio::redirect_error(asio::use_awaitable, ec_);
    tcp::resolver res(ioc_);
    // Points at a local of the coroutine, so it is set only while the lookup runs and cleared
    // before anything else can use it.
    resolver_ = &res;
    auto results = co_await res.async_resolve(u.host, u.port, tok);
    resolver_ = nullptr;
    // Tested before ec_: an aborted step also reports an error, and the caller should read
    // "timeout" rather than a cancelled operation.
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
    // Beast's own handshake and idle limits and its keep-alive pings are off; the dial timer and
    // the read and write timers set the limits instead.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxHubMessage);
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
    // Cancelling ends a lookup and closing the socket ends a later step; the coroutine then
    // resumes and finds timedOut already set.
    if (resolver_) resolver_->cancel();
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  // Returns "" on success, else the reason. One call at a time: Beast allows a single write in
  // progress, and writeTimer_ is shared.
  std::string writeText(const std::string& text) override {
    if (broken_) return "connection lost";
    auto p = std::make_shared<std::promise<std::string>>();
    auto f = p->get_future();
    // The write refers to these bytes without copying them, and after a missed deadline it can
    // outlive this call, so the handlers own the string.
    auto s = std::make_shared<std::string>(text);
    auto self = this->shared_from_this();
    asio::post(ioc_, [self, s, p] {
      // Timer and write completion both want to answer, and a promise takes only one value;
      // whichever comes first sets this flag.
      auto done = std::make_shared<bool>(false);
      self->writeTimer_.expires_after(self->writeDeadline_);
      self->writeTimer_.async_wait([self, p, done](error_code ec) {
        if (ec || *done) return;
        *done = true;
        // Comes before the promise is set, so a caller that wakes and writes again is turned away
        // at once by broken_.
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

  // Returns {error, message}; an empty error means success, even if the message is empty too. The
  // deadline covers the wait for one whole message, and only one read may run at a time.
  std::pair<std::string, std::string> read(milliseconds deadline) override {
    auto p = std::make_shared<std::promise<std::pair<std::string, std::string>>>();
    auto f = p->get_future();
    auto self = this->shared_from_this();
    asio::post(ioc_, [self, p, deadline] {
      self->readTimedOut_ = false;
      self->readTimer_.expires_after(deadline);
      self->readTimer_.async_wait([self](error_code ec) {
        if (ec) return;
        // Set before the close, so that the read this aborts is reported as a missed deadline and
        // not as a socket error.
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
        // async_read appends to buf_. Without this, "ab" followed by "cd" would come out as "ab"
        // and then "abcd".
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

  // Returns without waiting and sends no close frame. A pending read or write completes with an
  // error, which wakes the thread blocked on it.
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
  // Set by fail() and never cleared: a lost connection is replaced by a new dial, not reused.
  std::atomic<bool> broken_{false};
};

using PlainConn = WsConnT<beast::tcp_stream>;
using TlsConn = WsConnT<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// Blocks until the dial ends, so it must not run on the I/O thread. The limit spans all steps
// together: with 10 s, a lookup of 4 s leaves 6 s for the rest.
std::pair<std::shared_ptr<WsConn>, std::string> dialWs(asio::io_context& ioc, ssl::context& tls,
                                                       const Url& u, milliseconds limit,
                                                       milliseconds writeDeadline) {
  auto timedOut = std::make_shared<bool>(false);
  auto p = std::make_shared<std::promise<std::string>>();
  auto f = p->get_future();
  std::shared_ptr<WsConn> c;
  auto timer = std::make_shared<asio::steady_timer>(ioc);
  auto finish = [p, timer](std::exception_ptr e, std::string r) {
    // Without this, the timer would still fire after a successful dial and close the working
    // connection.
    timer->cancel();
    // An exception becomes an error text too, so the wait on the future below always ends.
    p->set_value(e ? std::string("dial failed") : std::move(r));
  };
  if (u.tls) {
    // The first ioc serves the connection's timers and resolver; the second, with tls, is
    // forwarded to build the stream.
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

}  // namespace tovi
