// The panel server over real loopback sockets: routes, the state object, the actions,
// the Host/Origin checks, read deadlines and handlers that block.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "config.h"
#include "panel.h"
#include "qr.h"

namespace tovi::assets {
// Starts a real Panel on a loopback port and talks to it with hand-built HTTP requests, so
// statuses, headers and bodies are checked as a client sees them. The fixture supplies the panel's
// callbacks, which read and write its members under one mutex. A typical test sets those members,
// sends a request, then looks at the reply, the recorded calls, the config on disk or the
// keep-awake queue. The client reads with a time limit, which lets tests observe a server that
// waits or hangs up. Two tests, on the URL file and on a panel not yet started, do without the
// fixture.
std::string_view logoPng();
}  // namespace tovi::assets

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace tovi;

namespace {

using Reply = http::response<http::string_body>;

// A raw HTTP client: sends exactly the bytes given, reads with a time limit.
class Client {
 public:
  explicit Client(unsigned short port) {
    sock_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& bytes) { asio::write(sock_, asio::buffer(bytes)); }

  // Returns nothing on a timeout and on a read error alike. Bytes received beyond the answer stay
  // in buf_ and are used by the next read on this connection.
  std::optional<Reply> read(std::chrono::milliseconds limit = 5s) {
    Reply res;
    bool done = false;
    beast::error_code ec;
    // The handler writes to locals of this call, so it must have run before the method returns;
    // runFor sees to that.
    http::async_read(sock_, buf_, res, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    runFor(limit, done);
    if (!done || ec) return std::nullopt;
    return res;
  }

  // Reads an answer to HEAD: headers only.
  std::optional<http::response<http::empty_body>> readHead(std::chrono::milliseconds limit = 5s) {
    http::response_parser<http::empty_body> p;
    // An answer to HEAD may announce a Content-Length with no body behind it. Without skip the
    // parser would wait for those bytes until the limit.
    p.skip(true);
    bool done = false;
    beast::error_code ec;
    http::async_read(sock_, buf_, p, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    runFor(limit, done);
    if (!done || ec) return std::nullopt;
    return p.release();
  }

  // True when the server closes the connection within the limit.
  bool closedWithin(std::chrono::milliseconds limit) {
    bool done = false;
    beast::error_code ec;
    char byte;
    // Any byte that arrives ends the read without an error, so a server that answers instead of
    // hanging up counts as not closed.
    sock_.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    runFor(limit, done);
    // After a timeout done is true as well, because the cancelled read has completed, but its
    // error is neither of these two and the result is false.
    return done && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }

 private:
  void runFor(std::chrono::milliseconds limit, bool& done) {
    // A context that ran out of work stays stopped, and run_for would return at once; restart
    // makes it usable for the next read.
    ioc_.restart();
    ioc_.run_for(limit);
    if (!done) {
      // On a timeout the read is cancelled and the context run once more, so that the handler
      // finishes while done and the caller's other locals still exist. The socket stays open, and
      // a later read can go on with the same connection.
      sock_.cancel();
      ioc_.restart();
      ioc_.run();
    }
  }
  // The socket is built on the context, so the context has to be declared first and destroyed
  // last.
  asio::io_context ioc_;
  tcp::socket sock_{ioc_};
  beast::flat_buffer buf_;
};

// Nothing is checked or corrected here, so tests can send whatever host they like. Lines in extra
// must each end with CRLF, since the blank line that ends the headers is added directly after
// them.
std::string request(const std::string& method, const std::string& target, const std::string& host,
                    const std::string& body = "", const std::string& extra = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  // An empty host leaves the header out altogether.
  if (!host.empty()) r += "Host: " + host + "\r\n";
  r += extra;
  // A POST gets a Content-Length even when its body is empty, so the server can tell that nothing
  // follows.
  if (!body.empty() || method == "POST") {
    r +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return r + "\r\n" + body;
}

class PanelTest : public ::testing::Test {
 protected:
  // The random suffix gives each test its own directory, so runs side by side do not share a
  // config.
  static fs::path makeDir() {
    auto d = fs::temp_directory_path() / ("tovi-panel-" + randB64(6));
    fs::create_directories(d);
    return d;
  }
  void SetUp() override { ASSERT_EQ(cfg.loadConfig(), ""); }
  // The panel must go first: its callbacks use mu and the members declared after panel, and those
  // would otherwise be destroyed while the panel still exists. The directory is removed once
  // nothing serves from it.
  void TearDown() override {
    panel.reset();
    fs::remove_all(dir);
  }

  // The callbacks are given by position, so their order has to follow the members of PanelDeps.
  // They run while the test itself is using the same members, hence the lock in each of them.
  // Values that a handler needs from the start, such as the port, are fixed here; the rest can be
  // changed while the panel runs.
  void start(std::chrono::milliseconds readTimeout = 10s, int port = 0) {
    PanelDeps d{
        [this] {
          std::lock_guard l(mu);
          return std::make_pair(code, expiry);
        },
        [this] {
          std::lock_guard l(mu);
          newCodes++;
        },
        [this] {
          std::lock_guard l(mu);
          return online;
        },
        [this] {
          std::lock_guard l(mu);
          return now;
        },
        [this] {
          std::lock_guard l(mu);
          return live;
        },
        [this](const std::string& k) {
          std::lock_guard l(mu);
          dropped.push_back(k);
        },
        [this](const std::string& f) {
          std::lock_guard l(mu);
          opened.push_back(f);
        },
        [this] {
          std::lock_guard l(mu);
          return exe;
        },
        [this] {
          std::lock_guard l(mu);
          return host;
        },
        {},  // the phone app's address: the built-in one
        [this] {
          std::lock_guard l(mu);
          // The secret is given out only together with a code; without a code both parts are
          // empty.
          return std::make_pair(code, code.empty() ? std::string() : secret);
        },
        [this] {
          std::lock_guard l(mu);
          return pending;
        },
        [this](const std::string& id) {
          std::lock_guard l(mu);
          // The id is recorded before it is compared, so tests can also see answers that named the
          // wrong request.
          allowed.push_back(id);
          // Only the matching id takes the request away. With r1 waiting, an answer for r2 returns
          // false and r1 stays.
          const bool ok = pending && pending->id == id;
          if (ok) pending.reset();
          return ok;
        },
        [this](const std::string& id) {
          std::lock_guard l(mu);
          refusedIds.push_back(id);
          const bool ok = pending && pending->id == id;
          if (ok) pending.reset();
          return ok;
        },
        [this] {
          std::lock_guard l(mu);
          settingsChanges++;
        },
    };
    panel = std::make_unique<Panel>(cfg, awake, std::move(d),
                                    PanelOptions{"tok123", port, readTimeout});
    ASSERT_EQ(panel->startPanel(), "");
    const std::string url = panel->panelURL();
    const std::string head = "http://127.0.0.1:";
    ASSERT_EQ(url.rfind(head, 0), 0u) << url;
    ASSERT_EQ(url.substr(url.size() - 8), "/tok123/") << url;
    port_ = static_cast<unsigned short>(std::stoi(url.substr(head.size())));
    hostHeader = "127.0.0.1:" + std::to_string(port_);
  }

  std::optional<Reply> call(const std::string& method, const std::string& target,
                            const std::string& body = "", const std::string& extra = "") {
    // Each call opens its own connection, so no state of an earlier request on the same socket can
    // play a part.
    Client c(port_);
    c.send(request(method, target, hostHeader, body, extra));
    return c.read();
  }

  // No value and an empty vector are different states of the config, and tests use both. The
  // change is saved under the same lock that makes it, so disk and memory agree afterwards.
  void setPhones(std::optional<std::vector<Phone>> phones) {
    cfg.locked([&](Config& c) {
      c.Phones = std::move(phones);
      cfg.saveLocked();
    });
  }
  Config onDisk() {
    // A second store reads the directory afresh, so this shows what was really saved and not what
    // the panel's own store holds in memory.
    ConfigStore again(dir.string());
    EXPECT_EQ(again.loadConfig(), "");
    return again.locked([](Config& c) { return c; });
  }

  // dir comes before cfg because cfg is built from it; members are initialised in the order of
  // their declaration.
  fs::path dir = makeDir();
  ConfigStore cfg{dir.string()};
  // Four places: the test of a blocked handler fills exactly these, and tests that post more often
  // have to empty the queue as they go.
  AwakeQueue awake{4};
  std::unique_ptr<Panel> panel;
  unsigned short port_ = 0;
  std::string hostHeader;

  // Guards the members below once the panel runs. A test must not hold it while it waits for a
  // reply, since the callbacks behind that reply take it too.
  std::mutex mu;
  std::string code;
  // A clock that stands still, so the seconds left on a code can be computed exactly. expiry
  // starts out equal to now, which means that no time is left.
  Clock::time_point now{std::chrono::hours(1000)};
  Clock::time_point expiry = now;
  bool online = false;
  std::set<std::string> live;
  int newCodes = 0;
  int settingsChanges = 0;
  std::vector<std::string> dropped, opened;
  std::string exe = "/opt/tovi";
  std::string host = "desk";
  std::string secret = "oKGio6SlpqeoqaqrrK2urw";
  std::optional<PairRequest> pending;
  std::vector<std::string> allowed, refusedIds;  // the ids the answers were given
};

// The values are key id, public key, name, time added and time last used, as the state object
// shows them. The first name holds characters that the JSON must escape.
const Phone kPhone1{"k1", "P1", "Anna <b> & co", 1000, 0};
const Phone kPhone2{"k2", "P2", "Ben", 2000, 3000};

TEST_F(PanelTest, RoutesStatusesAndHeaders) {
  start();
  struct Row {
    std::string method, target;
    int status;
    std::string contentType;  // "" = header must be absent
    std::string body;         // "" = not checked here
    std::string location;
  };
  const std::string page = "<!doctype html>";
  // The token must match as a whole segment, so /tok1234/ is not found. Under the prefix an
  // unknown path gets the page, even for POST and for api/state with a trailing slash. The path is
  // percent-decoded first: %74 is t, so /%74ok123 is served, and the broken escape %zz gives 400.
  // Without its slash the prefix redirects and keeps the query.
  const std::vector<Row> rows = {
      // Nothing outside the prefix names it.
      {"GET", "/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"POST", "/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/tok123", 301, "text/html; charset=utf-8", "", "/tok123/"},
      {"GET", "/tok123?a=1", 301, "text/html; charset=utf-8", "", "/tok123/?a=1"},
      {"GET", "/wrong/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/tok1234/", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/api/state", 404, "text/plain; charset=utf-8", "404 page not found\n", ""},
      {"GET", "/tok123/", 200, "text/html; charset=utf-8", page, ""},
      {"GET", "/tok123/x/y", 200, "text/html; charset=utf-8", page, ""},
      {"POST", "/tok123/api/", 200, "text/html; charset=utf-8", page, ""},
      {"GET", "/tok123/api/state/", 200, "text/html; charset=utf-8", page, ""},
      {"GET", "/tok123/api/state", 200, "application/json",
       "{\"app\":\"https://" TOVI_APP_HOST "/remote/app\",\"code\":", ""},
      {"GET", "/tok123/api/state?x=1", 200, "application/json",
       "{\"app\":\"https://" TOVI_APP_HOST "/remote/app\",\"code\":", ""},
      {"GET", "/%74ok123/api/state", 200, "application/json",
       "{\"app\":\"https://" TOVI_APP_HOST "/remote/app\",\"code\":", ""},
      {"DELETE", "/tok123/api/state", 200, "application/json",
       "{\"app\":\"https://" TOVI_APP_HOST "/remote/app\",\"code\":", ""},
      {"GET", "/tok123/api/newcode", 405, "text/plain; charset=utf-8", "post\n", ""},
      {"PUT", "/tok123/api/newcode", 405, "text/plain; charset=utf-8", "post\n", ""},
      {"GET", "/tok123/api/remove", 405, "text/plain; charset=utf-8", "post\n", ""},
      {"GET", "/tok123/api/awake", 405, "text/plain; charset=utf-8", "post\n", ""},
      {"PATCH", "/tok123/api/awake", 405, "text/plain; charset=utf-8", "post\n", ""},
      {"GET", "/tok123/api/allow", 405, "text/plain; charset=utf-8", "post\n", ""},
      {"PUT", "/tok123/api/allow", 405, "text/plain; charset=utf-8", "post\n", ""},
      {"GET", "/tok123/api/refuse", 405, "text/plain; charset=utf-8", "post\n", ""},
      {"DELETE", "/tok123/api/refuse", 405, "text/plain; charset=utf-8", "post\n", ""},
      {"GET", "/tok123/api/folder", 200, "application/json",
       "{\"app\":\"https://" TOVI_APP_HOST "/remote/app\",\"code\":", ""},
      {"PUT", "/tok123/api/folder", 200, "application/json",
       "{\"app\":\"https://" TOVI_APP_HOST "/remote/app\",\"code\":", ""},
      {"GET", "/tok123/logo.png", 200, "image/png", "\x89PNG", ""},
      {"GET", "/tok123/%zz", 400, "text/plain; charset=utf-8", "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.method + " " + r.target);
    auto res = call(r.method, r.target, r.method == "POST" ? "{}" : "");
    ASSERT_TRUE(res);
    // The secret path segment shows only where the request already named it.
    if (r.target.find("tok123") == std::string::npos) {
      // Headers are searched as well as the body, because a redirect, for example, could give the
      // token away in Location.
      for (const auto& field : *res)
        EXPECT_EQ(std::string(field.value()).find("tok123"), std::string::npos)
            << field.name_string();
      EXPECT_EQ(res->body().find("tok123"), std::string::npos);
    }
    EXPECT_EQ(res->result_int(), static_cast<unsigned>(r.status));
    if (r.contentType.empty()) {
      EXPECT_EQ(res->count(http::field::content_type), 0u);
    } else {
      EXPECT_EQ((*res)[http::field::content_type], r.contentType);
    }
    if (!r.body.empty()) {
      // Compares only the beginning, so a row can name the first members of the state object or
      // the first bytes of the image.
      EXPECT_EQ(res->body().rfind(r.body, 0), 0u) << res->body();
    }
    // A header that is absent reads as empty text, so an empty location in the row also demands
    // that there is no redirect.
    EXPECT_EQ((*res)[http::field::location], r.location);
    // The state object and the page must not be cached, as both change or carry the panel's
    // address; for the other answers the header has to be missing.
    const bool noStore = r.contentType == "application/json" || r.body == page;
    EXPECT_EQ((*res)[http::field::cache_control], noStore ? "no-store" : "");
  }
  // Reads and refused methods did nothing.
  std::lock_guard l(mu);
  // Rows that ask for newcode, allow, refuse or folder with a method other than POST have run by
  // now, so a handler that ignored the method would show up here.
  EXPECT_EQ(newCodes, 0);
  EXPECT_TRUE(allowed.empty());
  EXPECT_TRUE(refusedIds.empty());
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(awake.size(), 0u);
}

TEST_F(PanelTest, LogoIsTheBuiltInImageWithOnlyItsType) {
  start();
  auto res = call("GET", "/tok123/logo.png");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(), assets::logoPng());
  EXPECT_EQ(res->count(http::field::cache_control), 0u);
  EXPECT_EQ(res->count("Referrer-Policy"), 0u);
}

TEST_F(PanelTest, PageCarriesAppAddressAndRefusesFramingAndReferrers) {
  start();
  auto res = call("GET", "/tok123/");
  ASSERT_TRUE(res);
  const std::string& body = res->body();
  EXPECT_NE(body.find("<b id=\"app\">https://" TOVI_APP_HOST "/remote/app</b>"), std::string::npos);
  // The template's placeholder must be gone, replaced by the address found above.
  EXPECT_EQ(body.find("@APP_ADDRESS@"), std::string::npos);
  EXPECT_EQ((*res)["Referrer-Policy"], "no-referrer");
  EXPECT_EQ((*res)["X-Frame-Options"], "DENY");
  EXPECT_EQ((*res)["Content-Security-Policy"], "frame-ancestors 'none'");
  // Nothing is loaded from outside the PC: the shown address is the only absolute one.
  size_t n = 0;
  for (size_t at = body.find("http"); at != std::string::npos; at = body.find("http", at + 1)) {
    // The word http alone does not count; only a full scheme with its slashes does, so a mention
    // in a script or a name is passed over.
    if (body.compare(at, 7, "http://") == 0 || body.compare(at, 8, "https://") == 0) n++;
  }
  EXPECT_EQ(n, 1u);
}

TEST_F(PanelTest, StateObjectIsExactInKeyOrderWithNewline) {
  setPhones(std::vector<Phone>{kPhone1, kPhone2});
  // Not saved to disk: the panel shares this store, so the change in memory is enough for the
  // state object.
  cfg.locked([](Config& c) {
    c.KeepAwake = true;
    c.Encoder = "libx264";
  });
  {
    std::lock_guard l(mu);
    code = "012345";
    // 599.6 s are left and the answer shows 599, since the fraction is dropped and not rounded.
    expiry = now + 599600ms;  // made 0.4 s ago
    online = true;
    // k2 makes the second phone live. The other id belongs to no paired phone and must not add an
    // entry to the list.
    live = {"k2", "gone"};
  }
  start();
  auto res = call("GET", "/tok123/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body(),
            "{\"app\":\"https://" TOVI_APP_HOST
            "/remote/app\","
            "\"code\":\"012345\",\"encoder\":\"libx264\",\"folder\":\"/opt/tovi\","
            "\"keepAwake\":true,\"left\":599,\"online\":true,\"pc\":\"desk\",\"phones\":["
            "{\"keyId\":\"k1\",\"pub\":\"P1\",\"name\":\"Anna \\u003cb\\u003e \\u0026 co\","
            "\"added\":1000,\"lastUsed\":0,\"live\":false},"
            "{\"keyId\":\"k2\",\"pub\":\"P2\",\"name\":\"Ben\",\"added\":2000,\"lastUsed\":3000,"
            "\"live\":true}],\"request\":null,\"sendSound\":true,\"shareClipboard\":true,"
            "\"version\":\"1.0.0\"}\n");
}

TEST_F(PanelTest, StateWithoutPhonesCodeOrFolder) {
  struct Row {
    const char* what;
    std::optional<std::vector<Phone>> phones;
    std::string code;
    std::chrono::milliseconds toExpiry;
    std::string exe;
    std::string want;  // fragment of the answer
  };
  // left is 0 without a code, even with 600 s to the expiry. With a code the seconds are cut down:
  // 1999 ms give 1 and 400 ms give 0. A phone list that is missing is shown as an empty array, and
  // an unknown folder as a dot.
  const std::vector<Row> rows = {
      {"no list", std::nullopt, "", 600s, "/x", "\"phones\":[]"},
      {"empty list", std::vector<Phone>{}, "", 600s, "/x", "\"phones\":[]"},
      {"no code", std::nullopt, "", 600s, "/x", "\"code\":\"\",\"encoder\":\"\""},
      {"no code left", std::nullopt, "", 600s, "/x", "\"left\":0,"},
      {"fresh code", std::nullopt, "111111", 600s, "/x", "\"left\":600,"},
      {"truncated", std::nullopt, "111111", 1999ms, "/x", "\"left\":1,"},
      {"last fraction", std::nullopt, "111111", 400ms, "/x", "\"left\":0,"},
      {"no exe folder", std::nullopt, "", 0s, "", "\"folder\":\".\","},
  };
  start();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    setPhones(r.phones);
    {
      std::lock_guard l(mu);
      code = r.code;
      expiry = now + r.toExpiry;
      exe = r.exe;
    }
    auto res = call("GET", "/tok123/api/state");
    ASSERT_TRUE(res);
    EXPECT_NE(res->body().find(r.want), std::string::npos) << res->body();
  }
}

TEST_F(PanelTest, RemoveReadsKeyIdAndClosesThatPhonesSessions) {
  struct Row {
    std::string body;
    std::string keyId;  // what removal and session closing receive
  };
  // The member name is matched without regard to case, and with both spellings present the value
  // of keyId counts. A value that is not text, a body that is not an object and broken JSON all
  // give an empty id. In the last row 63 arrays inside the outer object make 64 levels, which is
  // still read.
  const std::vector<Row> rows = {
      {R"({"keyId":"k1"})", "k1"},
      {R"({"KEYID":"k2"})", "k2"},
      {R"({"keyId":"k2","other":[1,2]})", "k2"},
      {R"({"keyid":"k1","keyId":"k2"})", "k2"},
      {R"({"keyId":5})", ""},
      {R"(["k1"])", ""},
      {"", ""},
      {"{not json", ""},
      // Nested deeper than 64 levels: refused whole before it is read.
      {R"({"keyId":"k1","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", ""},
      {R"({"keyId":"k1","x":)" + std::string(63, '[') + std::string(63, ']') + "}", "k1"},
  };
  start();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    // Puts both phones back, since the row before may have removed one.
    setPhones(std::vector<Phone>{kPhone1, kPhone2});
    {
      std::lock_guard l(mu);
      dropped.clear();
    }
    auto res = call("POST", "/tok123/api/remove", r.body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->result_int(), 200u);
    {
      std::lock_guard l(mu);
      // Session closing is called exactly once per request, with an empty id too when the body
      // named none.
      EXPECT_EQ(dropped, std::vector<std::string>{r.keyId});
    }
    std::vector<std::string> kept;
    const Config disk = onDisk();
    for (const Phone& p : disk.Phones.value_or(std::vector<Phone>{})) kept.push_back(p.KeyID);
    std::vector<std::string> want;
    for (const char* k : {"k1", "k2"}) {
      // An empty id equals neither k1 nor k2, so both phones are expected to stay.
      if (k != r.keyId) want.push_back(k);
    }
    EXPECT_EQ(kept, want);
    // The same answer lists exactly the phones kept.
    for (const char* k : {"k1", "k2"}) {
      const bool listed =
          res->body().find(std::string("\"keyId\":\"") + k + "\"") != std::string::npos;
      EXPECT_EQ(listed, k != r.keyId) << k;
    }
  }
}

TEST_F(PanelTest, SoundAndClipboardSwitchesAreSavedAndAnnounced) {
  struct Row {
    std::string path, body;
    bool wantSound, wantClipboard;
  };
  // Each row starts from both on; a body that is not {"on": true} turns the switch off.
  const std::vector<Row> rows = {
      {"api/sound", R"({"on":false})", false, true},
      {"api/sound", R"({"on":true})", true, true},
      {"api/clipboard", R"({"on":false})", true, false},
      {"api/clipboard", "nonsense", true, false},
      {"api/clipboard", R"({"on":true})", true, true},
  };
  start();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path + " " + r.body);
    cfg.locked([&](Config& c) {
      // Both switches start on, so a handler that turned the wrong one off would be noticed.
      c.SendSound = c.ShareClipboard = true;
      cfg.saveLocked();
    });
    // The small function releases the lock as soon as it has read the counter. Held any longer, it
    // would block the callback that the POST below sets off.
    const int before = [&] {
      std::lock_guard l(mu);
      return settingsChanges;
    }();
    EXPECT_EQ(call("GET", "/tok123/" + r.path)->result(), http::status::method_not_allowed);
    auto res = call("POST", "/tok123/" + r.path, r.body);
    ASSERT_TRUE(res);
    const Config disk = onDisk();
    EXPECT_EQ(disk.SendSound, r.wantSound);
    EXPECT_EQ(disk.ShareClipboard, r.wantClipboard);
    EXPECT_NE(res->body().find(std::string("\"sendSound\":") + (r.wantSound ? "true" : "false")),
              std::string::npos);
    EXPECT_NE(res->body().find(std::string("\"shareClipboard\":") +
                               (r.wantClipboard ? "true" : "false")),
              std::string::npos);
    std::lock_guard l(mu);
    // One and not two: the refused GET above must not announce a change. The count goes up even
    // when the switch already had the value sent.
    EXPECT_EQ(settingsChanges, before + 1);
  }
}

TEST_F(PanelTest, AwakeStoresSavesAndFeedsTheWorker) {
  struct Row {
    std::string body;
    bool want;
  };
  // Only the JSON value true switches it on; the text yes, the number 1 and an unreadable body
  // mean off. What follows the first complete value is ignored, so the row with a tail still
  // counts as true.
  const std::vector<Row> rows = {
      {R"({"on":true})", true},
      {R"({"on":false})", false},
      {R"({"ON":true})", true},
      {R"({"on":"yes"})", false},
      {"", false},
      {"nonsense", false},
      {R"({"on":1})", false},
      {R"({"on":true} tail)", true},
  };
  start();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.body);
    // Start from the opposite so that a handler that does nothing is caught.
    cfg.locked([&](Config& c) {
      c.KeepAwake = !r.want;
      cfg.saveLocked();
    });
    auto res = call("POST", "/tok123/api/awake", r.body);
    ASSERT_TRUE(res);
    const std::string flag = std::string("\"keepAwake\":") + (r.want ? "true" : "false");
    EXPECT_NE(res->body().find(flag), std::string::npos) << res->body();
    EXPECT_EQ(onDisk().KeepAwake, r.want);
    // Taking the value checks what the worker would get, and it also makes room: there are eight
    // rows but four places, so without it a later request would wait for a free one.
    auto got = awake.takeFor(1s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r.want);
  }
}

TEST_F(PanelTest, NewCodeAndFolderActOnlyOnPost) {
  start();
  ASSERT_TRUE(call("GET", "/tok123/api/newcode"));
  ASSERT_TRUE(call("GET", "/tok123/api/folder"));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(newCodes, 0);
    EXPECT_TRUE(opened.empty());
    // The callback for a new code only counts, so the code expected in the next answer is set here
    // by hand.
    code = "424242";
    expiry = now + 600s;
  }
  auto res = call("POST", "/tok123/api/newcode", "{}");
  ASSERT_TRUE(res);
  EXPECT_NE(res->body().find("\"code\":\"424242\""), std::string::npos);
  res = call("POST", "/tok123/api/folder", "{}");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  {
    std::lock_guard l(mu);
    exe = "";  // the executable's folder cannot be learned: the current directory
  }
  ASSERT_TRUE(call("POST", "/tok123/api/folder", "{}"));
  std::lock_guard l(mu);
  EXPECT_EQ(newCodes, 1);
  // The GET to the same path left no entry; the two POSTs appear in order, the second with the
  // current directory.
  EXPECT_EQ(opened, (std::vector<std::string>{"/opt/tovi", "."}));
}

TEST_F(PanelTest, QrCodeOfThePairingAddressOnlyWhileACodeIsActive) {
  start();
  struct Row {
    std::string code;
    std::chrono::seconds left;
    std::string target;
    int status;
  };
  // The address is served only with the token, a code and time left. An expiry equal to now
  // already counts as expired, as the row with 0 s shows.
  const std::vector<Row> rows = {
      {"", 0s, "/tok123/qr.svg", 404},
      {"012345", 600s, "/tok123/qr.svg", 200},
      {"012345", 600s, "/tok123/qr.svg?c=999999", 200},  // the query only defeats caches
      {"012345", 0s, "/tok123/qr.svg", 404},             // expired
      {"012345", 600s, "/qr.svg", 404},                  // never without the token
      {"012345", 600s, "/other/qr.svg", 404},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code + " " + r.target);
    {
      std::lock_guard l(mu);
      code = r.code;
      expiry = now + r.left;
    }
    auto res = call("GET", r.target);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), static_cast<unsigned>(r.status));
    if (r.status != 200) {
      // A refusal must not carry an image either, whatever its status says.
      EXPECT_EQ(res->body().find("<svg"), std::string::npos);
      continue;
    }
    EXPECT_EQ((*res)[http::field::content_type], "image/svg+xml");
    EXPECT_EQ((*res)[http::field::cache_control], "no-store");
    // The code and its secret, in the fragment of the app's address.
    EXPECT_EQ(res->body(),
              qrSvg("https://" TOVI_APP_HOST "/remote/app/#pair=012345.oKGio6SlpqeoqaqrrK2urw"));
  }
}

TEST_F(PanelTest, StateShowsTheWaitingRequest) {
  {
    std::lock_guard l(mu);
    // The last value, where the code came from, has no member in the expected answer; only check,
    // id and name are shown.
    pending = PairRequest{"Rq1d", "Ana's <Pixel> & \u201cco\u201d", "012 345", CodeFrom::tray};
  }
  start();
  auto res = call("GET", "/tok123/api/state");
  ASSERT_TRUE(res);
  // Between "phones" and "sendSound", members in name order, the name escaped like others.
  EXPECT_NE(res->body().find("\"phones\":[],\"request\":{\"check\":\"012 345\",\"id\":\"Rq1d\","
                             "\"name\":\"Ana's \\u003cPixel\\u003e \\u0026 \u201cco\u201d\"},"
                             "\"sendSound\":"),
            std::string::npos)
      << res->body();
}

TEST_F(PanelTest, AllowAndRefuseAnswerTheRequestNamedInTheBody) {
  struct Row {
    std::string action, body;
    std::string id;  // what the answer was given; "" = not called
    bool answered;   // the waiting request is gone
  };
  // The id is found by name without regard to case and handed on as it stands, even if no such
  // request waits. If the body holds no text under id, the answer callback is not called at all,
  // unlike removal, which passes an empty id on.
  const std::vector<Row> rows = {
      {"allow", R"({"id":"r1"})", "r1", true},
      {"refuse", R"({"id":"r1"})", "r1", true},
      {"allow", R"({"ID":"r1"})", "r1", true},
      {"allow", R"({"id":"r2"})", "r2", false},
      {"refuse", R"({"id":"r1x"})", "r1x", false},
      {"allow", R"({"id":5})", "", false},
      {"allow", R"({"keyId":"r1"})", "", false},
      {"refuse", "", "", false},
      {"allow", "r1", "", false},
      {"allow", R"(["r1"])", "", false},
  };
  start();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.action + " " + r.body);
    {
      std::lock_guard l(mu);
      // Each row needs a fresh request, because an accepted answer takes the old one away.
      pending = PairRequest{"r1", "Pixel", "123 456", CodeFrom::panel};
      allowed.clear();
      refusedIds.clear();
    }
    auto res = call("POST", "/tok123/api/" + r.action, r.body);
    ASSERT_TRUE(res);
    // The status is 200 even when nothing was answered; the caller learns the outcome from the
    // request member of the state object.
    EXPECT_EQ(res->result_int(), 200u);
    EXPECT_EQ((*res)[http::field::content_type], "application/json");
    // The state object, drawn after the answer.
    const std::string shown =
        r.answered ? "\"request\":null" : "\"request\":{\"check\":\"123 456\"";
    EXPECT_NE(res->body().find(shown), std::string::npos) << res->body();
    std::lock_guard l(mu);
    // Picks the list that should have grown and the one that must not, so a mix-up of the two
    // actions is caught.
    const auto& calls = r.action == "allow" ? allowed : refusedIds;
    const auto& other = r.action == "allow" ? refusedIds : allowed;
    EXPECT_EQ(calls, r.id.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.id});
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(pending.has_value(), !r.answered);
  }
}

TEST_F(PanelTest, AllowAndRefuseFromAnotherSiteAreRefused) {
  start();
  for (const char* action : {"allow", "refuse"}) {
    // The text null is what browsers send for an origin they do not name, so it has to be refused
    // like a foreign site.
    for (const char* origin : {"http://evil.example", "null"}) {
      {
        std::lock_guard l(mu);
        pending = PairRequest{"r1", "Pixel", "123 456", CodeFrom::panel};
      }
      auto res = call("POST", std::string("/tok123/api/") + action, R"({"id":"r1"})",
                      std::string("Origin: ") + origin + "\r\n");
      ASSERT_TRUE(res);
      EXPECT_EQ(res->result_int(), 403u) << action << " " << origin;
    }
  }
  // The panel's own origin is served.
  auto res =
      call("POST", "/tok123/api/allow", R"({"id":"r1"})", "Origin: http://" + hostHeader + "\r\n");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  std::lock_guard l(mu);
  // One entry after five posts: the four refused ones never reached the callbacks, although r1 was
  // waiting each time.
  EXPECT_EQ(allowed, std::vector<std::string>{"r1"});
  EXPECT_TRUE(refusedIds.empty());
}

TEST_F(PanelTest, ForeignHostNamesAreRefusedAndNothingIsDone) {
  setPhones(std::vector<Phone>{kPhone1});
  // Set without the lock, which is possible only because the panel has not been started yet.
  pending = PairRequest{"r1", "Pixel", "123 456", CodeFrom::panel};
  start();
  const std::string p = std::to_string(port_);
  // The name must be one of the two loopback names and the port must be the panel's own. That
  // refuses longer names that merely begin like the address, other spellings of it such as 127.1
  // or 0177.0.0.1, the right name without a port, and the port next door.
  const std::vector<std::string> refused = {
      "evil.example:" + p,
      "evil.example:47800",
      "127.0.0.1.evil.example",
      "127.0.0.1.evil.example:" + p,
      "localhost6:" + p,
      "0177.0.0.1:" + p,
      "127.0.0.1",
      "localhost",
      "127.0.0.1:" + std::to_string(port_ + 1),
      "127.1:" + p,
      "[::1]:" + p,
      "LOCALHOST.:" + p,
  };
  for (const std::string& h : refused) {
    SCOPED_TRACE(h);
    // Each of the 12 names is tried with all 9 requests, reads as well as actions and paths with
    // and without the token, because the check has to come before routing: even / gives 403 here
    // and not 404.
    for (const auto& [method, target, body] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/", ""},
             {"GET", "/tok123/", ""},
             {"GET", "/tok123/api/state", ""},
             {"POST", "/tok123/api/newcode", "{}"},
             {"POST", "/tok123/api/remove", R"({"keyId":"k1"})"},
             {"POST", "/tok123/api/awake", R"({"on":false})"},
             {"POST", "/tok123/api/folder", "{}"},
             {"POST", "/tok123/api/allow", R"({"id":"r1"})"},
             {"POST", "/tok123/api/refuse", R"({"id":"r1"})"},
         }) {
      Client c(port_);
      c.send(request(method, target, h, body));
      auto res = c.read();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->result_int(), 403u) << method << " " << target;
      // The state object has a member called code, so its absence shows that no state came along
      // with the refusal.
      EXPECT_EQ(res->body().find("code"), std::string::npos);
    }
  }
  // No Host header at all (HTTP/1.0), and two of them.
  for (const std::string& raw :
       {std::string("POST /tok123/api/newcode HTTP/1.0\r\nContent-Length: 2\r\n\r\n{}"),
        "POST /tok123/api/newcode HTTP/1.1\r\nHost: " + hostHeader +
            "\r\nHost: evil.example\r\nContent-Length: 2\r\n\r\n{}"}) {
    Client c(port_);
    // Sent as written, since the request builder can neither use HTTP/1.0 nor repeat the header
    // with its host argument. The second request names the right host first and must still be
    // refused.
    c.send(raw);
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 403u);
  }
  std::lock_guard l(mu);
  EXPECT_EQ(newCodes, 0);
  EXPECT_TRUE(dropped.empty());
  EXPECT_TRUE(opened.empty());
  EXPECT_TRUE(allowed.empty() && refusedIds.empty());
  EXPECT_TRUE(pending);
  EXPECT_EQ(awake.size(), 0u);
  // The posts asked to remove k1 and to switch keep-awake off; the phone still listed and the flag
  // still on show that neither was carried out.
  EXPECT_EQ(onDisk().Phones->size(), 1u);
  EXPECT_TRUE(onDisk().KeepAwake);
}

TEST_F(PanelTest, BothLoopbackNamesAreServed) {
  start();
  for (const std::string& h :
       {"127.0.0.1:" + std::to_string(port_), "localhost:" + std::to_string(port_)}) {
    Client c(port_);
    c.send(request("GET", "/tok123/api/state", h));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), 200u) << h;
  }
}

TEST(PanelURLFile, PrivateAtomicAndReadBack) {
  const auto d = fs::temp_directory_path() / ("tovi-panelurl-" + randB64(6));
  fs::create_directories(d);
  const std::string dir = d.string();
  EXPECT_EQ(readPanelURLFile(dir), "");  // missing
  const std::string url = "http://127.0.0.1:47801/abcdefghijklmnopqrstuvwx/";
  ASSERT_EQ(writePanelURLFile(dir, url), "");
  const auto path = d / kPanelURLFile;
  // The token in the address is all a client needs to use the panel, so nobody but the owner may
  // read the file.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The temporary name must not be left behind once the write has succeeded.
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_EQ(readPanelURLFile(dir), url);
  // Replaced, not appended to, by the next start.
  ASSERT_EQ(writePanelURLFile(dir, "http://127.0.0.1:47800/other/"), "");
  EXPECT_EQ(readPanelURLFile(dir), "http://127.0.0.1:47800/other/");
  // Anything but a loopback panel address is not opened.
  for (const std::string bad : {"https://example.com/", "file:///etc/passwd",
                                "http://127.0.0.1:1/ x", "http://127.0.0.10:1/"}) {
    std::ofstream(path, std::ios::trunc) << bad << "\n";
    EXPECT_EQ(
        readPanelURLFile(dir),
        bad.rfind("http://127.0.0.1:", 0) == 0 && bad.find(' ') == std::string::npos ? bad : "")
        << bad;
  }
  fs::remove_all(d);
}

TEST_F(PanelTest, PostsFromAnotherOriginAreRefused) {
  start();
  const std::string p = std::to_string(port_);
  struct Row {
    std::string host, origin;  // origin "" = no Origin header
    int status;
  };
  const std::vector<Row> rows = {
      {"127.0.0.1:" + p, "", 200},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p, 200},
      {"localhost:" + p, "http://localhost:" + p, 200},
      {"127.0.0.1:" + p, "http://evil.example", 403},
      {"127.0.0.1:" + p, "null", 403},
      {"127.0.0.1:" + p, "https://127.0.0.1:" + p, 403},
      {"127.0.0.1:" + p, "http://127.0.0.1:" + p + ".evil.example", 403},
      {"127.0.0.1:" + p, "http://localhost:" + p, 403},
      {"127.0.0.1:" + p, "http://127.0.0.1:47801", 403},
  };
  int accepted = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.origin);
    Client c(port_);
    c.send(request("POST", "/tok123/api/newcode", r.host, "{}",
                   r.origin.empty() ? "" : "Origin: " + r.origin + "\r\n"));
    auto res = c.read();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), static_cast<unsigned>(r.status));
    if (r.status == 200) accepted++;
    std::lock_guard l(mu);
    // Checked after each row: the count follows the accepted posts only, so a refused one that
    // still made a code would show at once.
    EXPECT_EQ(newCodes, accepted);
  }
}

TEST_F(PanelTest, ConnectionServesSeveralRequests) {
  start();
  // One client for all three requests: the server has to keep the connection open after an answer
  // and be ready to read again.
  Client c(port_);
  for (int i = 0; i < 3; i++) {
    c.send(request("GET", "/tok123/api/state", hostHeader));
    auto res = c.read();
    ASSERT_TRUE(res) << i;
    EXPECT_EQ(res->result_int(), 200u);
  }
}

TEST_F(PanelTest, HeadAnswerHasLengthButNoBody) {
  start();
  Client c(port_);
  c.send(request("HEAD", "/tok123/api/state", hostHeader));
  auto head = c.readHead();
  // Without a head there is nothing to look at, so the test stops here on a timeout.
  ASSERT_TRUE(head);
  EXPECT_EQ(head->result_int(), 200u);
  EXPECT_NE((*head)[http::field::content_length], "0");
  // Had a body followed, it would be taken for the next answer on this connection.
  c.send(request("GET", "/tok123/logo.png", hostHeader));
  auto next = c.read();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)[http::field::content_type], "image/png");
}

TEST_F(PanelTest, SilentOrTricklingClientIsCutAtTheReadDeadline) {
  start(300ms);
  // Silent after half a request line.
  Client silent(port_);
  silent.send("GET /tok123/api/sta");
  // Trickling: one byte every 50 ms keeps each read short but the whole request late.
  Client trickle(port_);
  // Some 57 bytes at 50 ms each take nearly 3 s, far beyond the 300 ms allowed. A deadline that
  // started again with each byte would never fire.
  const std::string req = request("GET", "/tok123/api/state", hostHeader);
  std::atomic<bool> cut{false};
  std::thread feeder([&] {
    // The last byte is held back, so the request can never become complete and be answered.
    for (size_t i = 0; i + 1 < req.size() && !cut; i++) {
      try {
        trickle.send(req.substr(i, 1));
      } catch (const std::exception&) {
        // Once the server has hung up, sending fails; that is the expected end of this thread and
        // not an error of the test.
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  // Meanwhile another client is served at once.
  auto res = call("GET", "/tok123/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);

  EXPECT_TRUE(silent.closedWithin(3s));
  // The result is kept until the feeder has been stopped and joined.
  const bool trickleCut = trickle.closedWithin(3s);
  cut = true;
  feeder.join();
  EXPECT_TRUE(trickleCut);
}

TEST_F(PanelTest, BlockedHandlerDoesNotHoldUpOthers) {
  start();
  // The keep-awake worker is behind: the queue is full, so the awake request waits.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(awake.tryPut(false));
  Client blocked(port_);
  blocked.send(request("POST", "/tok123/api/awake", hostHeader, R"({"on":true})"));
  // The read gives up after 300 ms but leaves the connection open, so the same client can receive
  // the late answer further down.
  EXPECT_FALSE(blocked.read(300ms));  // still waiting for room

  auto res = call("GET", "/tok123/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
  EXPECT_NE(res->body().find("\"keepAwake\":true"), std::string::npos);  // stored before the wait

  // The queue gives values back in the order they were put in: first the four that filled it, then
  // the one from the request, which gets its place once there is room.
  for (int i = 0; i < 4; i++) EXPECT_EQ(awake.take(), false);
  auto late = blocked.read(5s);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->result_int(), 200u);
  EXPECT_EQ(awake.take(), true);
}

TEST_F(PanelTest, TakenPortFallsBackToAFreeOne) {
  asio::io_context ioc;
  // Stays open until the end of the test, so the port really is in use when the panel asks for it.
  // Port 0 lets the system pick one.
  tcp::acceptor holder(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const unsigned short taken = holder.local_endpoint().port();
  start(10s, taken);
  EXPECT_NE(port_, taken);
  auto res = call("GET", "/tok123/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->result_int(), 200u);
}

TEST_F(PanelTest, FreeWantedPortIsUsed) {
  unsigned short wanted;
  {
    asio::io_context ioc;
    tcp::acceptor probe(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    wanted = probe.local_endpoint().port();
  }
  start(10s, wanted);
  EXPECT_EQ(port_, wanted);
  EXPECT_EQ(panel->panelURL(), "http://127.0.0.1:" + std::to_string(wanted) + "/tok123/");
}

TEST(PanelURL, EmptyBeforeStart) {
  const auto dir = fs::temp_directory_path() / ("tovi-panel-" + randB64(6));
  ConfigStore cfg(dir.string());
  AwakeQueue q(4);
  // The callbacks may be empty here because the panel is never started and the address is asked
  // for without them.
  Panel p(cfg, q, PanelDeps{}, PanelOptions{"t"});
  EXPECT_EQ(p.panelURL(), "");
}

}  // namespace
