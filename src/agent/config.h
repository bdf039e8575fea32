// Configuration store and phone registry.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys.h"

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

class ConfigStore {
 public:
  explicit ConfigStore(std::string dir);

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

  const Key& agentPriv() const { return agentPriv_; }
  std::string agentPubB64() const { return pubB64(agentPriv_); }
  std::string signRaw(std::string_view text) const { return tovi::signRaw(agentPriv_, text); }
  const std::string& dir() const { return dir_; }
  std::string path() const;

 private:
  std::string loadLocked(std::string& movedAside);

  std::string dir_;
  std::mutex mu_;
  Config cfg_;
  Key agentPriv_;
};

int64_t nowMillis();

}  // namespace tovi
