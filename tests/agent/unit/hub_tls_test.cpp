// TLS for the hub link: the system store's roots join the trusted ones.
#include "hub_tls.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>

using namespace tovi;

namespace {

// A self-signed root in DER, as the Windows certificate store hands them over.
std::string selfSignedRootDer() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Test Root"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  unsigned char* out = nullptr;
  const int n = i2d_X509(cert, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n > 0 ? n : 0));
  OPENSSL_free(out);
  X509_free(cert);
  EVP_PKEY_free(key);
  return der;
}

bool trusted(SSL_CTX* ctx, const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  X509_STORE_CTX* vc = X509_STORE_CTX_new();
  X509_STORE_CTX_init(vc, SSL_CTX_get_cert_store(ctx), cert, nullptr);
  const bool ok = X509_verify_cert(vc) == 1;
  X509_STORE_CTX_free(vc);
  X509_free(cert);
  return ok;
}

TEST(RootCertificates, TheStoresRootsAreTrustedAndJunkIsSkipped) {
  const std::string root = selfSignedRootDer();
  ASSERT_FALSE(root.empty());
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_FALSE(trusted(ctx, root));
  const std::string cut = root.substr(0, root.size() / 2);
  EXPECT_EQ(addRootCertificates(ctx, {"", "not a certificate", cut, root, root}), 2u);
  EXPECT_TRUE(trusted(ctx, root));
  EXPECT_EQ(addRootCertificates(ctx, {}), 0u);
  SSL_CTX_free(ctx);
}

}  // namespace
