// The local control panel server. All socket I/O runs asynchronously on one I/O thread,
// so a slow or silent client only ever holds its own connection; every complete request
// is then handled on a thread of its own, because handlers may block (a full keep-awake
// queue, a config save, closing sessions) and must not hold up anybody else.
#include "panel.h"

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "agent.h"
#include "config.h"
#include "equal_fold.h"
#include "hub_url.h"
#include "json_depth.h"
#include "qr.h"

namespace tovi::assets {
std::string_view pageHtml();
std::string_view logoPng();
}  // namespace tovi::assets

namespace tovi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

namespace {

// Where the page sends the user's phone; a build-time setting.
constexpr std::string_view kAppAddress = "https://" TOVI_APP_HOST "/remote/app";
constexpr std::string_view kAppPlaceholder = "@APP_ADDRESS@";

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string buildPage(std::string_view app) {
  std::string page(assets::pageHtml());
  const std::string addr = htmlEscape(app.empty() ? kAppAddress : app);
  for (size_t at = page.find(kAppPlaceholder); at != std::string::npos;
       at = page.find(kAppPlaceholder, at + addr.size())) {
    page.replace(at, kAppPlaceholder.size(), addr);
  }
  return page;
}

// JSON text safe to embed anywhere: <, > and & (only ever inside strings) and the two
// Unicode line separators are written as \u escapes.
std::string escapeJSON(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (size_t i = 0; i < dumped.size(); i++) {
    const char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xa8' || dumped[i + 2] == '\xa9')) {
      out += dumped[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Reads one member of a JSON request body into a fixed record field: the first JSON
// value of the body must be an object; a member matches by exact name or else without
// regard to case, later members win, and a value of the wrong type is skipped. Anything
// malformed leaves the field at its empty value.
template <class T>
T bodyField(const std::string& body, std::string_view name) {
  T out{};
  if (!jsonDepthWithin(body)) return out;
  try {
    std::istringstream in(body);
    nlohmann::ordered_json j;
    in >> j;
    if (!j.is_object()) return out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!equalFold(it.key(), name)) continue;
      if constexpr (std::is_same_v<T, bool>) {
        if (it.value().is_boolean()) out = it.value().template get<bool>();
      } else {
        if (it.value().is_string()) out = it.value().template get<std::string>();
      }
    }
  } catch (const std::exception&) {
    // A body that is not JSON counts as empty.
  }
  return out;
}

// Decodes %XX escapes of a request path; nullopt when an escape is malformed.
std::optional<std::string> unescapePath(std::string_view p) {
  std::string out;
  for (size_t i = 0; i < p.size(); i++) {
    if (p[i] != '%') {
      out += p[i];
      continue;
    }
    if (i + 2 >= p.size()) return std::nullopt;
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = hex(p[i + 1]), lo = hex(p[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Response textResponse(const Request& req, http::status st, std::string_view text) {
  Response res{st, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::string(text) + "\n";
  return res;
}

Response redirect(const Request& req, http::status st, const std::string& to) {
  Response res{st, req.version()};
  res.set(http::field::location, to);
  if (req.method() == http::verb::get || req.method() == http::verb::head) {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = "<a href=\"" + htmlEscape(to) + "\">" + std::string(http::obsolete_reason(st)) +
                 "</a>.\n\n";
  }
  return res;
}

}  // namespace

struct Panel::Impl {
  ConfigStore& cfg;
  AwakeQueue& awake;
  PanelDeps deps;
  PanelOptions opts;
  std::string prefix;
  std::string page;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::steady_timer> acceptRetry;
  std::thread ioThread;
  std::atomic<unsigned short> port{0};
  mutable std::mutex urlMu;
  std::string url;

  std::mutex busyMu;
  std::condition_variable busyCv;
  int busy = 0;  // requests being handled
  bool stopping = false;

  Impl(ConfigStore& c, AwakeQueue& a, PanelDeps d, PanelOptions o)
      : cfg(c), awake(a), deps(std::move(d)), opts(std::move(o)) {
    prefix = "/" + opts.token + "/";
    page = buildPage({});
  }

  class Conn;
  std::string listen();
  void accept();
  void dispatch(std::shared_ptr<Conn> conn, Request req);
  Response handle(const Request& req);
  Response route(const Request& req, const std::string& path, const std::string& query);
  Response state(const Request& req);
  Response qrCode(const Request& req);
  // The executable's folder, or the current directory when it cannot be learned.
  std::string folder() const {
    std::string f = deps.exeDir();
    return f.empty() ? "." : f;
  }
  // The app address the hub told, when it is one the page may show; else "".
  std::string appAddress() const {
    const std::string a = deps.appAddress ? deps.appAddress() : "";
    return appAddressOk(a) ? a : "";
  }
};

// One client connection: reads a request within the read timeout, hands it to its own
// thread, writes the answer, and reads the next request on the same connection.
class Panel::Impl::Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Impl& p, tcp::socket s) : panel_(p), stream_(std::move(s)) {}

  void readNext() {
    parser_.emplace();
    parser_->body_limit(1 << 20);
    // One deadline for the whole request, headers and body together.
    stream_.expires_after(panel_.opts.readTimeout);
    http::async_read(
        stream_, buf_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  // Runs on the I/O thread.
  void write(Response res) {
    res_ = std::move(res);
    stream_.expires_after(panel_.opts.readTimeout);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->onWrite(ec);
    });
  }

  asio::any_io_executor executor() { return stream_.get_executor(); }

 private:
  void onRead(beast::error_code ec) {
    if (ec) {
      // Timed out, closed by the client or malformed: the connection ends here.
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      stream_.close();
      return;
    }
    stream_.expires_never();
    Request req = parser_->release();
    panel_.dispatch(shared_from_this(), std::move(req));
  }

  void onWrite(beast::error_code ec) {
    if (ec) {
      stream_.close();
      return;
    }
    if (res_.need_eof()) {
      beast::error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return;
    }
    readNext();
  }

  Impl& panel_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  Response res_;
};

std::string Panel::Impl::listen() {
  auto tryListen = [&](unsigned short p) -> beast::error_code {
    beast::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), p);
    acceptor.open(ep.protocol(), ec);
    if (ec) return ec;
#ifndef _WIN32
    // As usual for servers on POSIX: a restart may bind while old connections linger.
    // (On Windows this option would let a second listener share the port.)
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    acceptor.bind(ep, ec);
    if (ec) return ec;
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  const auto wanted = static_cast<unsigned short>(opts.port);
  if (beast::error_code ec = tryListen(wanted); ec) {
    if (beast::error_code ec2 = tryListen(0); ec2) {
      beast::error_code ignored;
      acceptor.close(ignored);
      return "listen tcp 127.0.0.1:0: " + ec2.message();
    }
  }
  beast::error_code ec;
  const auto ep = acceptor.local_endpoint(ec);
  if (ec) return "listen: " + ec.message();
  port = ep.port();
  return "";
}

void Panel::Impl::accept() {
  acceptor.async_accept(ioc, [this](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or similar: try again shortly instead of spinning.
      acceptRetry.emplace(ioc, std::chrono::milliseconds(50));
      acceptRetry->async_wait([this](beast::error_code tec) {
        if (!tec) accept();
      });
      return;
    }
    std::make_shared<Conn>(*this, std::move(s))->readNext();
    accept();
  });
}

void Panel::Impl::dispatch(std::shared_ptr<Conn> conn, Request req) {
  {
    std::lock_guard l(busyMu);
    if (stopping) return;
    busy++;
  }
  auto done = [this] {
    std::lock_guard l(busyMu);
    busy--;
    busyCv.notify_all();
  };
  try {
    std::thread([this, conn = std::move(conn), req = std::move(req), done]() mutable {
      Response res = handle(req);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      if (req.method() == http::verb::head) res.body().clear();
      auto c = std::move(conn);
      asio::post(c->executor(), [c, r = std::move(res)]() mutable { c->write(std::move(r)); });
      c.reset();
      Request().swap(req);
      done();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: drop this connection.
    done();
  }
}

Response Panel::Impl::handle(const Request& req) {
  try {
    // Only a request addressed to this panel by its loopback name is served: a page of
    // another site whose name was rebound to 127.0.0.1 sends its own name here.
    const std::string p = std::to_string(port.load());
    if (req.count(http::field::host) != 1) {
      return textResponse(req, http::status::forbidden, "403 forbidden");
    }
    const auto hostField = req[http::field::host];
    const std::string_view host(hostField.data(), hostField.size());
    if (host != "127.0.0.1:" + p && host != "localhost:" + p) {
      return textResponse(req, http::status::forbidden, "403 forbidden");
    }
    // A form or script of another site may still post here blindly; browsers name the
    // sending origin, which must be the panel itself.
    if (req.method() == http::verb::post && req.count(http::field::origin) > 0 &&
        req[http::field::origin] != "http://" + std::string(host)) {
      return textResponse(req, http::status::forbidden, "403 forbidden");
    }

    const auto targetField = req.target();
    const std::string_view target(targetField.data(), targetField.size());
    if (target.empty() || target[0] != '/') {
      return textResponse(req, http::status::bad_request, "400 Bad Request");
    }
    const size_t q = target.find('?');
    auto path = unescapePath(target.substr(0, q));
    if (!path) return textResponse(req, http::status::bad_request, "400 Bad Request");
    const std::string query = q == std::string_view::npos ? "" : std::string(target.substr(q));
    return route(req, *path, query);
  } catch (const std::exception&) {
    return textResponse(req, http::status::internal_server_error, "500 internal error");
  }
}

Response Panel::Impl::route(const Request& req, const std::string& path, const std::string& query) {
  // Nothing outside the secret prefix names it: "/" is as unknown as any other path.
  if (path + "/" == prefix) return redirect(req, http::status::moved_permanently, prefix + query);
  if (path.compare(0, prefix.size(), prefix) != 0) {
    return textResponse(req, http::status::not_found, "404 page not found");
  }
  const std::string rest = path.substr(prefix.size());
  const bool post = req.method() == http::verb::post;

  if (rest == "logo.png") {
    Response res{http::status::ok, req.version()};
    res.set(http::field::content_type, "image/png");
    res.body() = std::string(assets::logoPng());
    return res;
  }
  if (rest == "qr.svg") return qrCode(req);
  if (rest == "api/state") return state(req);
  if (rest == "api/newcode" || rest == "api/remove" || rest == "api/awake" || rest == "api/allow" ||
      rest == "api/refuse" || rest == "api/sound" || rest == "api/clipboard") {
    if (!post) return textResponse(req, http::status::method_not_allowed, "post");
    if (rest == "api/newcode") {
      deps.newCode();
    } else if (rest == "api/allow" || rest == "api/refuse") {
      // Only the request that waits, named by its id, is answered.
      const auto id = bodyField<std::string>(req.body(), "id");
      const auto& answer = rest == "api/allow" ? deps.allow : deps.refuse;
      if (!id.empty() && answer) answer(id);
    } else if (rest == "api/remove") {
      const auto keyId = bodyField<std::string>(req.body(), "keyId");
      cfg.removePhone(keyId);
      deps.dropPhoneSessions(keyId);
    } else if (rest == "api/sound" || rest == "api/clipboard") {
      const bool on = bodyField<bool>(req.body(), "on");
      cfg.locked([&](Config& c) {
        (rest == "api/sound" ? c.SendSound : c.ShareClipboard) = on;
        cfg.saveLocked();
      });
      if (deps.settingsChanged) deps.settingsChanged();
    } else {
      const bool on = bodyField<bool>(req.body(), "on");
      cfg.locked([&](Config& c) {
        c.KeepAwake = on;
        cfg.saveLocked();
      });
      awake.put(on);  // waits while the keep-awake worker is behind
    }
    return state(req);
  }
  if (rest == "api/folder") {
    if (post) deps.openFolder(folder());
    return state(req);
  }

  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.set(http::field::cache_control, "no-store");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  const std::string app = appAddress();
  res.body() = app.empty() ? page : buildPage(app);
  return res;
}

// The QR code of the app address with the active pairing code and its secret; 404 while no
// code is active.
Response Panel::Impl::qrCode(const Request& req) {
  const auto [code, expiry] = deps.code();
  std::string secret;
  if (deps.codeSecret) {
    const auto [c, s] = deps.codeSecret();
    // A code made between the two reads has a secret of its own: no image this time.
    if (c != code) return textResponse(req, http::status::not_found, "404 page not found");
    secret = s;
  }
  const std::string svg =
      code.empty() || expiry <= deps.now()
          ? ""
          : qrSvg(pairAddress(appAddress().empty() ? std::string(kAppAddress) : appAddress(), code,
                              secret));
  if (svg.empty()) return textResponse(req, http::status::not_found, "404 page not found");
  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "image/svg+xml");
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = svg;
  return res;
}

Response Panel::Impl::state(const Request& req) {
  const auto [code, expiry] = deps.code();

  struct Snap {
    std::vector<Phone> phones;
    bool keepAwake = false;
    std::string encoder;
    bool sendSound = true;
    bool shareClipboard = true;
  };
  const Snap snap = cfg.locked([](Config& c) {
    return Snap{c.Phones.value_or(std::vector<Phone>{}), c.KeepAwake, c.Encoder, c.SendSound,
                c.ShareClipboard};
  });
  const std::set<std::string> live = deps.liveKeyIDs();

  int64_t left = 0;
  if (!code.empty()) {
    left = std::chrono::duration_cast<std::chrono::seconds>(expiry - deps.now()).count();
  }

  using ojson = nlohmann::ordered_json;
  ojson phones = ojson::array();
  for (const Phone& ph : snap.phones) {
    ojson row;
    row["keyId"] = ph.KeyID;
    row["pub"] = ph.Pub;
    row["name"] = ph.Name;
    row["added"] = ph.Added;
    row["lastUsed"] = ph.LastUsed;
    row["live"] = live.count(ph.KeyID) > 0;
    phones.push_back(std::move(row));
  }
  ojson j;
  const std::string app = appAddress();
  j["app"] = app.empty() ? std::string(kAppAddress) : app;
  j["code"] = code;
  j["encoder"] = snap.encoder;
  j["folder"] = folder();
  j["keepAwake"] = snap.keepAwake;
  j["left"] = left;
  j["online"] = deps.online();
  j["pc"] = deps.hostName();
  j["phones"] = std::move(phones);
  j["request"] = nullptr;
  if (deps.request) {
    if (const auto r = deps.request()) {
      ojson q;
      q["check"] = r->check;
      q["id"] = r->id;
      q["name"] = r->name;
      j["request"] = std::move(q);
    }
  }
  j["sendSound"] = snap.sendSound;
  j["shareClipboard"] = snap.shareClipboard;
  j["version"] = kAgentVersion;

  Response res{http::status::ok, req.version()};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = escapeJSON(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
  return res;
}

Panel::Panel(ConfigStore& cfg, AwakeQueue& awake, PanelDeps deps, PanelOptions opts)
    : impl_(std::make_unique<Impl>(cfg, awake, std::move(deps), std::move(opts))) {}

Panel::~Panel() {
  Impl& p = *impl_;
  {
    std::lock_guard l(p.busyMu);
    p.stopping = true;
  }
  if (p.ioThread.joinable()) {
    asio::post(p.ioc, [&p] {
      beast::error_code ignored;
      p.acceptor.close(ignored);
    });
    p.ioc.stop();
    p.ioThread.join();
  }
  std::unique_lock l(p.busyMu);
  p.busyCv.wait(l, [&p] { return p.busy == 0; });
}

std::string Panel::startPanel() {
  Impl& p = *impl_;
  if (p.ioThread.joinable()) return "panel already started";
  if (std::string err = p.listen(); !err.empty()) return err;
  {
    std::lock_guard l(p.urlMu);
    p.url = "http://127.0.0.1:" + std::to_string(p.port.load()) + p.prefix;
  }
  p.accept();
  p.ioThread = std::thread([&p] {
    for (;;) {
      try {
        p.ioc.run();
        return;
      } catch (const std::exception&) {
        // A handler threw; keep serving.
      }
    }
  });
  return "";
}

std::string Panel::panelURL() const {
  std::lock_guard l(impl_->urlMu);
  return impl_->url;
}

namespace {
constexpr std::string_view kPanelAddress = "http://127.0.0.1:";
}

std::string writePanelURLFile(const std::string& dir, const std::string& url) {
  const std::string path = dir + "/" + kPanelURLFile;
  const std::string tmp = path + ".tmp";
  std::error_code ec;
  std::filesystem::remove(tmp, ec);  // a fresh file, made private by the write below
  if (std::string err = writePrivateFile(tmp, url + "\n"); !err.empty()) return err;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return "rename " + tmp + ": " + ec.message();
  return "";
}

std::string readPanelURLFile(const std::string& dir) {
  std::ifstream in(dir + "/" + kPanelURLFile, std::ios::binary);
  if (!in) return "";
  std::string line;
  char c;
  while (line.size() <= 256 && in.get(c) && c != '\n') line += c;
  if (line.size() > 256 || line.rfind(kPanelAddress, 0) != 0) return "";
  for (const char ch : line)
    if (static_cast<unsigned char>(ch) <= 0x20 || static_cast<unsigned char>(ch) >= 0x7f) return "";
  return line;
}

}  // namespace tovi
