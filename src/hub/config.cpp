#include "config.h"

#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

namespace hub {

using nlohmann::json;

namespace {

std::string stripSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string resolve(const std::string& base, const std::string& p) {
  if (p.empty() || p[0] == '/' || base.empty()) return p;
  return base + "/" + p;
}

bool splitHostPort(const std::string& s, Listener& l) {
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon + 1 >= s.size()) return false;
  std::string host = s.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (!parseIp(host)) return false;
  unsigned long port = 0;
  for (char c : s.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port > 65535) return false;
  }
  l.host = host;
  l.port = static_cast<unsigned short>(port);
  return true;
}

// Reads the settings under "limits", recording each name it knows.
struct LimitReader {
  const json& lim;
  std::set<std::string> names;

  template <class T>
  std::string num(const char* name, T& out) {
    names.insert(name);
    auto it = lim.find(name);
    if (it == lim.end()) return "";
    if (!it->is_number_unsigned()) return std::string("limits.") + name + ": a whole number";
    out = it->get<T>();
    return "";
  }

  std::string secs(const char* name, Duration& out) {
    names.insert(name);
    auto it = lim.find(name);
    if (it == lim.end()) return "";
    if (!it->is_number() || it->get<double>() < 0) {
      return std::string("limits.") + name + ": seconds";
    }
    out = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(it->get<double>()));
    return "";
  }
};

std::string readSecret(const std::string& path, std::string& out,
                       const std::string& what = "turnSecretFile") {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return what + ": cannot read " + path;
  if ((st.st_mode & 077) != 0) return what + ": " + path + " must be mode 0600";
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  out = ss.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
    out.pop_back();
  }
  if (out.empty()) return what + ": " + path + " is empty";
  return "";
}

}  // namespace

bool isPrivate(const std::string& host) {
  auto ip = parseIp(host);
  if (!ip) return false;
  static const Cidr nets[] = {*parseCidr("127.0.0.0/8"),    *parseCidr("::1"),
                              *parseCidr("10.0.0.0/8"),     *parseCidr("172.16.0.0/12"),
                              *parseCidr("192.168.0.0/16"), *parseCidr("fc00::/7")};
  for (const auto& n : nets) {
    if (n.contains(*ip)) return true;
  }
  return false;
}

bool isLoopback(const std::string& host) {
  auto ip = parseIp(host);
  if (!ip) return false;
  static const Cidr v4 = *parseCidr("127.0.0.0/8");
  static const Cidr v6 = *parseCidr("::1");
  return v4.contains(*ip) || v6.contains(*ip);
}

std::string Config::origin() const {
  return publicURL;
}

std::string Config::hubAddress() const {
  if (publicURL.rfind("https://", 0) == 0) return "wss://" + publicURL.substr(8);
  if (publicURL.rfind("http://", 0) == 0) return "ws://" + publicURL.substr(7);
  return publicURL;
}

std::string Config::appURL() const {
  return publicURL + "/remote/app";
}

std::string parseConfig(const std::string& text, const std::string& baseDir, Config& c) {
  auto j = json::parse(text, nullptr, false, true);
  if (j.is_discarded() || !j.is_object()) return "not a JSON object";
  auto getStr = [&](const char* name, std::string& out) -> std::string {
    auto it = j.find(name);
    if (it == j.end()) return "";
    if (!it->is_string()) return std::string(name) + ": a string";
    out = it->get<std::string>();
    return "";
  };
  auto getBool = [&](const char* name, bool& out) -> std::string {
    auto it = j.find(name);
    if (it == j.end()) return "";
    if (!it->is_boolean()) return std::string(name) + ": true or false";
    out = it->get<bool>();
    return "";
  };
  auto getList = [&](const char* name, std::vector<std::string>& out) -> std::string {
    auto it = j.find(name);
    if (it == j.end()) return "";
    if (!it->is_array()) return std::string(name) + ": a list of strings";
    for (const auto& v : *it) {
      if (!v.is_string()) return std::string(name) + ": a list of strings";
      out.push_back(v.get<std::string>());
    }
    return "";
  };
  std::string err, policy = "open";
  std::vector<std::string> proxies;
  for (const std::string& e :
       {getStr("publicURL", c.publicURL), getStr("tlsCert", c.tlsCert), getStr("tlsKey", c.tlsKey),
        getStr("dataDir", c.dataDir), getStr("registration", policy),
        getStr("turnSecretFile", c.turnSecretFile), getStr("instance", c.instance),
        getStr("redis", c.redis), getStr("redisPasswordFile", c.redisPasswordFile),
        getList("stun", c.ice.stun), getList("turn", c.ice.turn),
        getList("trustedProxies", proxies), getBool("allowNoOrigin", c.allowNoOrigin),
        getBool("plainPublic", c.plainPublic)}) {
    if (!e.empty()) return e;
  }
  c.publicURL = stripSlashes(c.publicURL);
  if (c.publicURL.rfind("https://", 0) != 0 && c.publicURL.rfind("http://", 0) != 0) {
    return "publicURL: https://host[:port] of this hub as phones reach it";
  }
  if (c.publicURL.find('/', c.publicURL.find("//") + 2) != std::string::npos) {
    return "publicURL: no path, only https://host[:port]";
  }
  if (policy == "open") {
    c.policy = Policy::open;
  } else if (policy == "closed") {
    c.policy = Policy::closed;
  } else {
    return "registration: \"open\" or \"closed\"";
  }
  if (!isUrlSafe(c.instance) || c.instance.size() > 16) {
    return "instance: at most 16 URL-safe characters";
  }
  if (!c.redis.empty()) {
    Listener r;
    const bool unixSocket = c.redis.rfind("unix:/", 0) == 0;
    if (!unixSocket && (!splitHostPort(c.redis, r) || !isPrivate(r.host))) {
      return "redis: \"IP:port\" of a loopback or private address (10/8, 172.16/12, "
             "192.168/16, fc00::/7), or \"unix:/path\": Redis speaks no TLS here";
    }
    if (c.instance.empty()) return "instance: each instance sharing a redis needs its own name";
  }
  for (const auto& p : proxies) {
    auto cidr = parseCidr(p);
    if (!cidr) return "trustedProxies: not an address or range: " + p;
    c.trustedProxies.push_back(*cidr);
  }
  for (const auto& u : c.ice.stun) {
    if (u.rfind("stun:", 0) != 0) return "stun: URLs begin with stun:";
  }
  for (const auto& u : c.ice.turn) {
    if (u.rfind("turn:", 0) != 0 && u.rfind("turns:", 0) != 0) {
      return "turn: URLs begin with turn: or turns:";
    }
  }
  auto ls = j.find("listen");
  if (ls == j.end() || !ls->is_array() || ls->empty()) {
    return "listen: a list of {\"addr\": \"host:port\", \"tls\": true|false, \"proxy\": "
           "true|false}";
  }
  bool anyTls = false;
  for (const auto& l : *ls) {
    Listener out;
    if (!l.is_object() || !l.contains("addr") || !l["addr"].is_string() ||
        !splitHostPort(l["addr"].get<std::string>(), out)) {
      return "listen: each entry is {\"addr\": \"IP:port\", \"tls\": true|false}";
    }
    if (l.contains("tls")) {
      if (!l["tls"].is_boolean()) return "listen: tls is true or false";
      out.tls = l["tls"].get<bool>();
    }
    if (l.contains("proxy")) {
      if (!l["proxy"].is_boolean()) return "listen: proxy is true or false";
      out.proxy = l["proxy"].get<bool>();
      if (out.proxy && c.trustedProxies.empty()) {
        return "listen: a proxy listener needs trustedProxies (the load balancers' addresses)";
      }
    }
    for (const auto& [k, v] : l.items()) {
      if (k != "addr" && k != "tls" && k != "proxy") return "listen: unknown setting " + k;
    }
    if (!out.tls && !isLoopback(out.host) && !c.plainPublic) {
      return "listen: " + out.host +
             " without TLS is not a loopback address (put a TLS proxy in front, or set "
             "\"plainPublic\": true)";
    }
    anyTls = anyTls || out.tls;
    c.listen.push_back(out);
  }
  if (anyTls && (c.tlsCert.empty() || c.tlsKey.empty())) {
    return "tlsCert and tlsKey are needed for a TLS listener";
  }
  if (!c.redisPasswordFile.empty()) {
    if (c.redis.empty()) return "redisPasswordFile: only with redis";
    c.redisPasswordFile = resolve(baseDir, c.redisPasswordFile);
    if (std::string e = readSecret(c.redisPasswordFile, c.redisPassword, "redisPasswordFile");
        !e.empty()) {
      return e;
    }
  }
  c.tlsCert = resolve(baseDir, c.tlsCert);
  c.tlsKey = resolve(baseDir, c.tlsKey);
  c.dataDir = resolve(baseDir, c.dataDir.empty() ? "." : c.dataDir);
  if (!c.turnSecretFile.empty()) {
    c.turnSecretFile = resolve(baseDir, c.turnSecretFile);
    if (std::string e = readSecret(c.turnSecretFile, c.ice.turnSecret); !e.empty()) return e;
  } else if (!c.ice.turn.empty()) {
    return "turn: needs turnSecretFile";
  }
  if (auto it = j.find("limits"); it != j.end()) {
    if (!it->is_object()) return "limits: an object";
    const json& lim = *it;
    Limits& L = c.limits;
    LimitReader r{lim, {}};
    for (const std::string& e : {r.num("pairPerAddr", L.pairPerAddr),
                                 r.secs("pairWindow", L.pairWindow),
                                 r.num("pairsPerSocket", L.pairsPerSocket),
                                 r.num("openPcPerAddr", L.openPcPerAddr),
                                 r.secs("openPcWindow", L.openPcWindow),
                                 r.secs("helloGap", L.helloGap),
                                 r.num("helloPerPc", L.helloPerPc),
                                 r.secs("helloPcWindow", L.helloPcWindow),
                                 r.num("statusPerAddr", L.statusPerAddr),
                                 r.secs("statusWindow", L.statusWindow),
                                 r.num("agentUpgradesPerAddr", L.agentUpgradesPerAddr),
                                 r.secs("agentUpgradeWindow", L.agentUpgradeWindow),
                                 r.num("newPcsPerNetwork", L.newPcsPerNetwork),
                                 r.num("icePerPc", L.icePerPc),
                                 r.secs("iceWindow", L.iceWindow),
                                 r.secs("helloWait", L.helloWait),
                                 r.num("authFailPerAddr", L.authFailPerAddr),
                                 r.secs("authFailWindow", L.authFailWindow),
                                 r.secs("authBan", L.authBan),
                                 r.num("phoneFrameMax", L.phoneFrameMax),
                                 r.num("agentFrameMax", L.agentFrameMax),
                                 r.num("queueMessages", L.queueMessages),
                                 r.num("queueBytes", L.queueBytes),
                                 r.num("maxConnections", L.maxConnections),
                                 r.num("maxPerAddress", L.maxPerAddress),
                                 r.num("maxPerSubnet", L.maxPerSubnet),
                                 r.num("maxPerSite", L.maxPerSite),
                                 r.num("maxUnfinishedPerAddress", L.maxUnfinishedPerAddress),
                                 r.num("maxPhonesPerAgent", L.maxPhonesPerAgent),
                                 r.secs("requestTime", L.requestTime),
                                 r.secs("codeLifetime", L.codeLifetime),
                                 r.secs("silentDrop", L.silentDrop),
                                 r.secs("agentQuiet", L.agentQuiet)}) {
      if (!e.empty()) return e;
    }
    // Settings of a global pairing lock-out, which the hub does not have: a configuration that
    // sets them loads, and they change nothing.
    for (const char* retired : {"pairFailGlobal", "pairFailWindow", "pairLockout"}) {
      r.names.insert(retired);
    }
    for (const auto& [k, v] : lim.items()) {
      if (!r.names.count(k)) return "limits: unknown setting " + k;
    }
    // The agent drops its link on a frame over 1 MiB: nothing a phone sends may grow past it.
    if (L.agentFrameMax > 1024 * 1024 || L.phoneFrameMax > 512 * 1024) {
      return "limits: frames at most 1 MiB from agents and 512 KiB from phones";
    }
  }
  return "";
}

std::string loadConfig(const std::string& path, Config& out) {
  std::ifstream f(path);
  if (!f) return "cannot read " + path;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string base = ".";
  if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
    base = path.substr(0, slash);
  }
  if (base.empty()) base = "/";
  return parseConfig(ss.str(), base, out);
}

}  // namespace hub
