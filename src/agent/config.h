// Configuration store, phone registry, the agent's key and signatures.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi {

struct Phone {
  std::string KeyID;
  std::string Pub;
  std::string Name;
  int64_t Added = 0;
  int64_t LastUsed = 0;
  bool operator==(const Phone&) const = default;
};

struct Config {
  std::string PCID;
  std::string Secret;
  std::string AgentKey;
  std::string Hub;                           // left out of the file when empty
  std::string LastHub;                       // left out of the file when empty
  std::optional<std::vector<Phone>> Phones;  // nullopt is written as null
  bool KeepAwake = false;
  std::string Encoder;  // left out of the file when empty
};

// config.json text: two-space indentation, no final newline, <>& escaped.
std::string serializeConfig(const Config& c);
// Malformed JSON gives false and leaves c untouched; members of a wrong type are skipped.
bool parseConfig(std::string_view text, Config& c);

// ---- keys and signatures ----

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

// n bytes from the OS random source, URL-safe base64 without padding.
std::string randB64(size_t n);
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

// ---- the store ----

class ConfigStore {
 public:
  explicit ConfigStore(std::string dir);

  // Loads or creates config.json; returns an error text, or "" on success.
  std::string loadConfig();
  // Caller holds the lock (see locked()). Returns an error text, or "".
  std::string saveLocked();

  std::optional<Phone> findPhone(const std::string& keyId);
  void addPhone(Phone p);
  void removePhone(const std::string& keyId);
  void touchPhone(const std::string& keyId);

  // Runs f(cfg) under cfgMu; f may call saveLocked().
  template <class F>
  auto locked(F&& f) {
    std::lock_guard l(mu_);
    return f(cfg_);
  }

  const Key& agentPriv() const { return agentPriv_; }
  std::string agentPubB64() const { return pubB64(agentPriv_); }
  std::string signRaw(std::string_view text) const { return tovi::signRaw(agentPriv_, text); }
  const std::string& dir() const { return dir_; }
  std::string path() const;

 private:
  std::string dir_;
  std::mutex mu_;
  Config cfg_;
  Key agentPriv_;
};

int64_t nowMillis();

}  // namespace tovi
