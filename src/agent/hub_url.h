// Addresses of the hub link: parsing ws://, wss://, http:// and https:// addresses, the rule
// that keeps plain WebSockets on this machine, and the phone app's address to show.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovi {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  std::string port;
  std::string target;  // path and query, at least "/"
  bool tls = false;
  // Host header value: host, plus ":port" when not the scheme's default.
  std::string hostHeader() const;
  // host:port for error texts (never the target, which may carry the credential).
  std::string hostPort() const;
};

// ws, wss, http or https (any case), an optional user-info (dropped), a host (IPv6 in
// brackets), an optional port of digits (the scheme's default when none); the fragment is
// dropped. Anything else: none.
std::optional<Url> parseUrl(const std::string& s);

// A form value: unreserved characters kept, blank as "+", everything else %XX.
std::string formEscape(std::string_view v);

// Whether host is an IPv4 or IPv6 address rather than a name.
bool isIpLiteral(const std::string& host);

// An app address the panel may show: https://, printable, no quotes or angle brackets.
bool appAddressOk(std::string_view a);
// The phone app's address for the panel and the QR code. The one the hub told is used when
// it passes appAddressOk, has no user-info ("@") and names the host of hubURL or appHost,
// or when the hub is on this machine's loopback (a hub the user runs here, whose phones
// reach it at a network address); otherwise "https://<hub host>/remote/app", the hub's port
// kept when it is not the scheme's default. With no usable hub address:
// "https://<appHost>/remote/app".
std::string appAddressFor(std::string_view hubURL, std::string_view told, std::string_view appHost);
// Whether the agent may dial this hub address: wss:// anywhere, ws:// only to this machine
// (127.0.0.0/8, ::1, localhost), where nothing on the network can read the credential.
bool hubAddressAllowed(std::string_view url);
// The log line for an address hubAddressAllowed refuses.
inline constexpr const char* kHubPlainRefused = "hub: ws:// is only for this machine; use wss://";

}  // namespace tovi
