// Configuration store and phone registry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"  // randB64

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
  bool SendSound = true;       // the PC's sound goes to a live session
  bool ShareClipboard = true;  // clipboard text goes both ways in a live session
  std::string Encoder;  // left out of the file when empty
};

// config.json text: two-space indentation, no final newline, <>& escaped.
std::string serializeConfig(const Config& c);
// Malformed JSON gives false and leaves c untouched; members of a wrong type are skipped.
bool parseConfig(std::string_view text, Config& c);

// The agent's signing key as the store keeps it: adopted from or made into its stored
// text form ("agentKey"). The P-256 implementation is in keys.h.
class AgentKeySource {
 public:
  virtual ~AgentKeySource() = default;
  // Adopts the stored text; false when it is not a usable key.
  virtual bool load(const std::string& stored) = 0;
  // Makes and adopts a new key: its stored text, or "" with the reason in err.
  virtual std::string generate(std::string& err) = 0;
  virtual std::string pubB64() const = 0;
  virtual std::string sign(std::string_view text) const = 0;
};

class ConfigStore {
 public:
  // With the agent's P-256 key (keys.h; links the crypto library).
  explicit ConfigStore(std::string dir);
  // With a key source the caller owns and keeps alive.
  ConfigStore(std::string dir, AgentKeySource& keys);
  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  // Loads or creates config.json; returns an error text, or "" on success. Only a missing
  // file is a first start; one that cannot be read is an error. A damaged one (not a JSON
  // object, or holding an unusable key) is moved aside as config.json.bad-<time> first.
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

  std::string agentPubB64() const { return keys_->pubB64(); }
  std::string signRaw(std::string_view text) const { return keys_->sign(text); }
  const std::string& dir() const { return dir_; }
  std::string path() const;

 private:
  std::string loadLocked(std::string& movedAside);

  std::string dir_;
  std::mutex mu_;
  Config cfg_;
  std::unique_ptr<AgentKeySource> ownKeys_;
  AgentKeySource* keys_;
};

int64_t nowMillis();

}  // namespace tovi
