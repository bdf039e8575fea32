#include "keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <utility>

namespace tovi {

// ---------------------------------------------------------------- keys

Key::Key() = default;
Key::~Key() {
  EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
}
Key::Key(Key&& o) noexcept : pkey_(std::exchange(o.pkey_, nullptr)) {}
Key& Key::operator=(Key&& o) noexcept {
  if (this != &o) {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_));
    pkey_ = std::exchange(o.pkey_, nullptr);
  }
  return *this;
}
Key Key::adopt(void* evpPkey) {
  Key k;
  k.pkey_ = evpPkey;
  return k;
}

namespace {

EVP_PKEY* pk(const Key& k) {
  return static_cast<EVP_PKEY*>(k.raw());
}

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool isP256(EVP_PKEY* p) {
  if (!p || !EVP_PKEY_is_a(p, "EC")) return false;
  char group[64] = {0};
  size_t len = 0;
  if (!EVP_PKEY_get_utf8_string_param(p, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len))
    return false;
  return std::string_view(group, len) == "prime256v1";
}

}  // namespace

std::string b64Encode(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(in),
                                static_cast<int>(in.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::optional<std::string> b64Decode(std::string_view in) {
  // Strict standard alphabet with padding; OpenSSL's block decoder does the work.
  if (in.size() % 4 != 0) return std::nullopt;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < in.size()) return std::nullopt;
      ++pad;
    } else if (!alpha || pad > 0) {
      return std::nullopt;
    }
  }
  if (in.empty()) return std::string();
  std::string out(in.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(in),
                                static_cast<int>(in.size()));
  if (n < 0 || static_cast<size_t>(n) < pad) return std::nullopt;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

Key generateKey() {
  return Key::adopt(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

Key parsePrivateKeyB64(const std::string& b64) {
  auto der = b64Decode(b64);
  if (!der) return {};
  const unsigned char* p = bytes(*der);
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  if (!info) return {};
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!isP256(key)) {
    EVP_PKEY_free(key);
    return {};
  }
  return Key::adopt(key);
}

std::string privateKeyB64(const Key& k) {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(pk(k));
  if (!info) return "";
  unsigned char* der = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (n <= 0) return "";
  std::string out =
      b64Encode(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  return out;
}

std::string pubB64(const Key& k) {
  unsigned char buf[65];
  size_t len = 0;
  if (k.empty() ||
      !EVP_PKEY_get_octet_string_param(pk(k), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof buf,
                                       &len) ||
      len != 65)
    return "";
  return b64Encode(std::string_view(reinterpret_cast<char*>(buf), len));
}

std::string signRaw(const Key& priv, std::string_view text) {
  if (priv.empty()) return "";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string out;
  size_t len = 0;
  if (ctx && EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pk(priv)) == 1 &&
      EVP_DigestSign(ctx, nullptr, &len, bytes(text), text.size()) == 1) {
    std::string der(len, '\0');
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len, bytes(text),
                       text.size()) == 1) {
      const unsigned char* p = bytes(der);
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
      if (sig) {
        unsigned char rs[64];
        if (BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs, 32) == 32 &&
            BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs + 32, 32) == 32)
          out = b64Encode(std::string_view(reinterpret_cast<char*>(rs), 64));
        ECDSA_SIG_free(sig);
      }
    }
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

PubResult parsePub(const std::string& s) {
  auto raw = b64Decode(s);
  if (!raw || raw->size() != 65) return {Key(), "bad key"};
  if (static_cast<unsigned char>((*raw)[0]) != 0x04) return {Key(), "bad point"};
  // Building the key decodes the point: coordinates below the field prime, on the curve.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* ctx = nullptr;
  EVP_PKEY* key = nullptr;
  if (bld && OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) &&
      OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, raw->data(), raw->size()) &&
      (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr &&
      (ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)) != nullptr &&
      EVP_PKEY_fromdata_init(ctx) == 1) {
    if (EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  if (key) {
    EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    const bool ok = check && EVP_PKEY_public_check(check) == 1;
    EVP_PKEY_CTX_free(check);
    if (!ok) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  if (!key) return {Key(), "bad point"};
  return {Key::adopt(key), ""};
}

bool verifyRaw(const Key& pub, std::string_view text, const std::string& sig) {
  if (pub.empty()) return false;
  auto raw = b64Decode(sig);
  if (!raw || raw->size() != 64) return false;
  ECDSA_SIG* es = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(bytes(*raw), 32, nullptr);
  BIGNUM* s = BN_bin2bn(bytes(*raw) + 32, 32, nullptr);
  if (!es || !r || !s || ECDSA_SIG_set0(es, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    return false;
  }
  unsigned char* der = nullptr;
  const int derLen = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  bool ok = false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (derLen > 0 && ctx && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pk(pub)) == 1)
    ok = EVP_DigestVerify(ctx, der, static_cast<size_t>(derLen), bytes(text), text.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

// ---------------------------------------------------------------- the store's key

bool P256KeySource::load(const std::string& stored) {
  Key k = parsePrivateKeyB64(stored);
  if (k.empty()) return false;
  key_ = std::move(k);
  return true;
}

std::string P256KeySource::generate(std::string& err) {
  Key k = generateKey();
  if (k.empty()) {
    err = "cannot generate the agent key";
    return "";
  }
  std::string enc = privateKeyB64(k);
  if (enc.empty()) {
    err = "cannot encode the agent key";
    return "";
  }
  key_ = std::move(k);
  return enc;
}

std::string P256KeySource::pubB64() const {
  return tovi::pubB64(key_);
}

std::string P256KeySource::sign(std::string_view text) const {
  return signRaw(key_, text);
}

}  // namespace tovi
