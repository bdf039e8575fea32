/*
 * Prepares the hub's configuration for a home network from a folder, a port and perhaps an
 * address. localConfig settles the address, has ensureLocalCertificate reuse or make a certificate
 * for it, and feeds the result to parseConfig as JSON text. The folder keeps the certificate, its
 * key and a small record of the address they were made for. Errors travel as strings, an empty one
 * meaning success.
 */
#include "local.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "proto.h"

namespace hub {

std::string lanAddress() {
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string best;
  int bestRank = 99;
  static const Cidr priv[] = {*parseCidr("192.168.0.0/16"), *parseCidr("10.0.0.0/8"),
                              *parseCidr("172.16.0.0/12")};
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    Ip ip;
    // Puts the address in IPv4-mapped form, the form parseCidr gives the ranges, so contains() can
    // compare them.
    ip.b[10] = ip.b[11] = 0xff;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    std::memcpy(ip.b + 12, &sin->sin_addr, 4);
    if (isLoopback(ip.str())) continue;
    // The rank is the index in priv, so 192.168 beats 10, which beats 172.16/12, and other
    // addresses get 3. The strict comparison below keeps the first interface among equals.
    int rank = 3;
    for (int i = 0; i < 3; ++i) {
      if (priv[i].contains(ip)) rank = i;
    }
    if (rank < bestRank) {
      bestRank = rank;
      best = ip.str();
    }
  }
  freeifaddrs(list);
  return best;
}

namespace {

// A file that cannot be opened reads as empty, which matches no address, so a missing record leads
// to a new certificate.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Lets unique_ptr release the OpenSSL objects and files on every early return.
struct Del {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string ensureLocalCertificate(const std::string& dir, const std::string& ip,
                                   std::string& certFile, std::string& keyFile) {
  certFile = dir + "/local-cert.pem";
  keyFile = dir + "/local-key.pem";
  const std::string forFile = dir + "/local-cert.for";
  struct stat st {};
  // The certificate names the address, so a changed address needs a new one even when both files
  // exist.
  if (stat(certFile.c_str(), &st) == 0 && stat(keyFile.c_str(), &st) == 0 &&
      readFile(forFile) == ip) {
    return "";
  }
  std::unique_ptr<EVP_PKEY, Del> key(EVP_EC_gen("P-256"));
  if (!key) return "cannot make a key";
  std::unique_ptr<X509, Del> x(X509_new());
  // Versions count from zero, so 2 means X.509 v3, which the extensions below need.
  X509_set_version(x.get(), 2);
  const std::string serial = sha256Raw(randomB64Url(16)).substr(0, 16);
  // Fifteen bytes stay within the 20 octets X.509 allows for a serial, even with a zero octet
  // added to keep it positive.
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), 15, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Starts an hour in the past so that a phone whose clock is a little behind accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 825L * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  const std::string cn = "Tovi hub " + ip;
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  // Browsers match the host against this list and not against the CN, so the address must stand
  // here.
  const std::string san = "IP:" + ip + ",DNS:localhost";
  for (auto [nid, val] : {std::pair{NID_subject_alt_name, san.c_str()},
                          std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                          std::pair{NID_ext_key_usage, "serverAuth"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, val);
    if (!ext) return "cannot make the certificate";
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (X509_sign(x.get(), key.get(), EVP_sha256()) == 0) return "cannot sign the certificate";
  // Files created under this mask are readable by the owner only, which the key needs. The old
  // mask returns before any exit, as it applies to the whole process.
  const mode_t old = umask(077);
  std::unique_ptr<FILE, Del> kf(std::fopen(keyFile.c_str(), "w"));
  std::unique_ptr<FILE, Del> cf(std::fopen(certFile.c_str(), "w"));
  umask(old);
  if (!kf || !cf) return "cannot write the certificate into " + dir;
  if (PEM_write_PrivateKey(kf.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_X509(cf.get(), x.get()) != 1) {
    return "cannot write the certificate";
  }
  // Written after both PEM calls succeeded, so a first run that fails earlier leaves no record and
  // the next one starts over.
  std::ofstream(forFile) << ip;
  return "";
}

std::string localConfig(const LocalOptions& o, Config& out) {
  // An existing folder is fine. Only the last path component is made, with access for the owner
  // alone since the private key goes there.
  if (mkdir(o.dir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot make " + o.dir;
  std::string ip = o.lan.empty() ? lanAddress() : o.lan;
  if (ip.empty()) return "no network address found (give one with -lan)";
  auto parsed = parseIp(ip);
  if (!parsed || !parsed->v4()) return "-lan: an IPv4 address";
  std::string cert, key;
  if (std::string e = ensureLocalCertificate(o.dir, ip, cert, key); !e.empty()) return e;
  const std::string port = std::to_string(o.port);
  // The loopback listener must stay first: main takes the agent's URL from port 0 of the server's
  // list.
  nlohmann::json j = {
      {"listen", {{{"addr", "127.0.0.1:" + port}}, {{"addr", ip + ":" + port}, {"tls", true}}}},
      {"publicURL", "https://" + ip + ":" + port},
      {"tlsCert", cert},
      {"tlsKey", key},
      {"dataDir", o.dir},
      {"registration", "open"}};
  return parseConfig(j.dump(), o.dir, out);
}

}  // namespace hub
