// The agent's key and signatures: P-256 keys, their text forms, random identifiers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "config.h"    // AgentKeySource
#include "platform.h"  // randB64

namespace tovi {

// An EC key (private or public) on P-256; empty when default-constructed.
class Key {
 public:
  Key();
  ~Key();
  Key(Key&&) noexcept;
  Key& operator=(Key&&) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  bool empty() const { return pkey_ == nullptr; }
  void* raw() const { return pkey_; }  // EVP_PKEY*
  static Key adopt(void* evpPkey);

 private:
  void* pkey_ = nullptr;
};

std::string b64Encode(std::string_view bytes);                // standard, padded
std::optional<std::string> b64Decode(std::string_view text);  // standard, padded
std::string sha256Hex(std::string_view data);                 // 64 lower-case hex digits

// New P-256 key; empty on failure.
Key generateKey();
// PKCS#8 DER in standard base64; a key that is not ECDSA P-256 gives empty.
Key parsePrivateKeyB64(const std::string& b64);
std::string privateKeyB64(const Key& k);
// 65-byte uncompressed point in standard base64.
std::string pubB64(const Key& k);
// Signature (r||s, 64 bytes, standard base64) over SHA-256 of text.
std::string signRaw(const Key& priv, std::string_view text);

struct PubResult {
  Key key;
  std::string error;  // "bad key" or "bad point" on failure
};
PubResult parsePub(const std::string& s);
bool verifyRaw(const Key& pub, std::string_view text, const std::string& sig);

// The agent's key for the configuration store: a P-256 key kept as PKCS#8 text.
class P256KeySource final : public AgentKeySource {
 public:
  bool load(const std::string& stored) override;
  std::string generate(std::string& err) override;
  std::string pubB64() const override;
  std::string sign(std::string_view text) const override;
  const Key& key() const { return key_; }

 private:
  Key key_;
};

}  // namespace tovi
