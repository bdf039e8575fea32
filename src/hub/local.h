// Local mode for a home network: the hub listens for the agent on loopback (plain ws://) and
// for phones on the PC's network address over HTTPS, with a self-signed certificate made on
// first run (phones need a secure context for WebCrypto).
#pragma once

#include <string>

#include "config.h"

namespace hub {

struct LocalOptions {
  std::string dir;  // data folder: registry, certificate, local.json
  std::string lan;  // the PC's network address; empty: found from the interfaces
  unsigned short port = 8443;
};

// The first non-loopback IPv4 address of this machine, private ranges first; "" if none.
std::string lanAddress();
// Makes a self-signed certificate for the address unless dir holds one for it. "" or error.
std::string ensureLocalCertificate(const std::string& dir, const std::string& ip,
                                   std::string& certFile, std::string& keyFile);
// The configuration of local mode. "" or the error.
std::string localConfig(const LocalOptions& o, Config& out);

}  // namespace hub
