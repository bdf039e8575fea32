// The discovery document: where the agent learns its hub's address when none is configured.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace boost::asio {
class io_context;
namespace ssl {
class context;
}  // namespace ssl
}  // namespace boost::asio

namespace tovi {

// Bytes of the document's body that are read; the rest is never fetched.
inline constexpr size_t kDiscoveryLimit = 4096;

// The hub address an answer names: with status 200, the first JSON value of body an object
// whose "hub" (any case) is a string starting "wss://". Otherwise "".
std::string hubFromDiscovery(int status, std::string_view body);

// One GET of url (http:// or https://, checked against tls's roots) on ioc, bounded by
// timeout; a redirect is just another status than 200. Returns the hub address or ""; a
// failed request is logged ("discover: ..."). Blocks until done: never call on ioc's thread.
std::string fetchDiscovery(boost::asio::io_context& ioc, boost::asio::ssl::context& tls,
                           const std::string& url, std::chrono::milliseconds timeout);

}  // namespace tovi
