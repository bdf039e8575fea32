// The hub's configuration file (JSON), documented in README.md ("Run your own hub").
#pragma once

#include <string>
#include <vector>

#include "core.h"
#include "ice.h"
#include "proto.h"
#include "state.h"

namespace hub {

struct Listener {
  std::string host;  // address to bind
  unsigned short port = 0;
  bool tls = false;
  bool proxy = false;  // each connection begins with a PROXY protocol header (from trustedProxies)
};

struct Config {
  std::vector<Listener> listen;
  std::string publicURL;  // https://host[:port], the origin phones load the app from
  std::string tlsCert, tlsKey;
  std::string dataDir;
  Policy policy = Policy::open;
  IceSettings ice;
  std::string turnSecretFile;
  std::vector<Cidr> trustedProxies;
  bool allowNoOrigin = false;  // tests: phones without an Origin header
  bool plainPublic = false;    // plain ws/http on a non-loopback address, said explicitly
  std::string instance;        // prefix of every sid this instance makes
  std::string redis;           // several instances: "IP:port" or "unix:/path" of the shared Redis
  std::string redisPasswordFile, redisPassword;  // its requirepass, from a 0600 file
  Limits limits;

  // Derived from publicURL.
  std::string origin() const;      // "https://host[:port]"
  std::string hubAddress() const;  // "wss://host[:port]"
  std::string appURL() const;      // "https://host[:port]/remote/app"
};

// Parses and checks a configuration; relative paths are taken from baseDir. Reads the TURN
// secret file (which must not be readable by group or others). "" or the error.
std::string parseConfig(const std::string& text, const std::string& baseDir, Config& out);
std::string loadConfig(const std::string& path, Config& out);
bool isLoopback(const std::string& host);
// Loopback, RFC 1918 or unique local (fc00::/7).
bool isPrivate(const std::string& host);

}  // namespace hub
