// TLS for the hub link's connections: the trusted roots, the name a hub's certificate must
// carry, and the error text of a failed handshake.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>
#include <vector>

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tovi {

// Adds DER-encoded certificates (the system store's roots on Windows) to the TLS context's
// trusted roots; text that is no certificate is skipped. Returns how many were read.
size_t addRootCertificates(ssl_ctx_st* ctx, const std::vector<std::string>& der);

// Server name indication and the name (or IP address) the certificate must carry.
bool prepareTls(ssl_st* s, const std::string& host);

// "tls: <error>", with the certificate check's verdict when it failed.
std::string tlsError(const boost::system::error_code& ec, ssl_st* s);

}  // namespace tovi
