// The discovery document, fetched with one HTTP GET (Boost.Beast over Asio, TLS by
// OpenSSL).
#include "discovery.h"

#include <openssl/ssl.h>

// clang-format off
#include <utility>  // before the Asio coroutine headers, which use std::exchange
// clang-format on

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "hub_messages.h"
#include "hub_tls.h"
#include "hub_url.h"
#include "json_depth.h"
#include "log.h"

namespace tovi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using beast::error_code;
using std::chrono::milliseconds;

namespace {

// One HTTP GET; fills status and up to limit bytes of the body. "" or the error.
asio::awaitable<std::string> getOnce(asio::io_context& ioc, ssl::context& tls, Url u,
                                     std::shared_ptr<bool> timedOut,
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
}  // namespace

std::string hubFromDiscovery(int status, std::string_view body) {
  if (status != 200) return "";
  // The first JSON value in the body, an object with a string "hub".
  if (!jsonDepthWithin(body)) return "";
  nlohmann::ordered_json j;
  try {
    std::istringstream in{std::string(body)};
    in >> j;
  } catch (...) {
    return "";
  }
  if (!j.is_object()) return "";
  std::string hub;
  if (!readRecord(j, {{"hub", FieldKind::Str, &hub}})) return "";
  if (hub.size() >= 6 && hub.compare(0, 6, "wss://") == 0) return hub;
  return "";
}

std::string fetchDiscovery(asio::io_context& ioc, ssl::context& tls, const std::string& url,
                           milliseconds timeout) {
  auto u = parseUrl(url);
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
  asio::steady_timer timer(ioc);
  timer.expires_after(timeout);
  timer.async_wait([timedOut, abort](error_code ec) {
    if (ec) return;
    *timedOut = true;
    if (*abort) (*abort)();
  });
  asio::co_spawn(ioc, getOnce(ioc, tls, *u, timedOut, abort, status, location, body),
                 [p](std::exception_ptr e, std::string r) {
                   p->set_value(e ? std::string("request failed") : std::move(r));
                 });
  std::string err = f.get();
  {
    // The timer lives on this stack: cancel it on the I/O thread and wait for that.
    std::promise<void> done;
    asio::post(ioc, [&] {
      timer.cancel();
      done.set_value();
    });
    done.get_future().wait();
  }
  if (!err.empty()) {
    logf("discover: %s", peerText(err).c_str());
    return "";
  }
  return hubFromDiscovery(status, body);
}

}  // namespace tovi
