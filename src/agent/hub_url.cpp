// Addresses of the hub link.
#include "hub_url.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

namespace tovi {

namespace {

std::string lower(std::string v) {
  std::transform(v.begin(), v.end(), v.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return v;
}

std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

std::string Url::hostHeader() const {
  std::string h = bracketed(host);
  if (port != (tls ? "443" : "80")) h += ":" + port;
  return h;
}

std::string Url::hostPort() const {
  return bracketed(host) + ":" + port;
}

std::optional<Url> parseUrl(const std::string& s) {
  const size_t sep = s.find("://");
  if (sep == std::string::npos) return std::nullopt;
  Url u;
  u.scheme = lower(s.substr(0, sep));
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
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

bool hubAddressAllowed(std::string_view url) {
  auto u = parseUrl(std::string(url));
  if (!u) return true;  // not an address at all: the dial reports it
  if (u->scheme != "ws") return true;
  const std::string host = lower(u->host);
  if (host == "localhost") return true;
  boost::system::error_code ec;
  const auto addr = boost::asio::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

std::string appAddressFor(std::string_view hubURL, std::string_view told,
                          std::string_view appHost) {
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
  return "https://" + hub->hostHeader() + "/remote/app";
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

}  // namespace tovi
