// TLS for the hub link's connections (OpenSSL).
#include "hub_tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>

#include "hub_url.h"

namespace tovi {

size_t addRootCertificates(SSL_CTX* ctx, const std::vector<std::string>& der) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  size_t read = 0;
  for (const auto& d : der) {
    if (d.empty() || d.size() > static_cast<size_t>(LONG_MAX)) continue;
    const auto* p = reinterpret_cast<const unsigned char*>(d.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(d.size()));
    if (cert == nullptr) continue;
    ++read;
    X509_STORE_add_cert(store, cert);  // one already there is refused, harmlessly
    X509_free(cert);
  }
  return read;
}

bool prepareTls(SSL* s, const std::string& host) {
  if (isIpLiteral(host)) {
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host.c_str()) == 1;
  }
  if (SSL_set_tlsext_host_name(s, host.c_str()) != 1) return false;
  return SSL_set1_host(s, host.c_str()) == 1;
}

std::string tlsError(const boost::system::error_code& ec, SSL* s) {
  std::string msg = "tls: " + ec.message();
  if (s) {
    const long v = SSL_get_verify_result(s);
    if (v != X509_V_OK) msg += " (" + std::string(X509_verify_cert_error_string(v)) + ")";
  }
  return msg;
}

}  // namespace tovi
