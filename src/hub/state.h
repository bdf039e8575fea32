// The hub's shared state behind small interfaces: the agent registry, the routing directory
// (who is online, which pc holds which pairing hash) and the rate-limit counters. One hub
// process uses the in-memory directory and limiter and the SQLite registry; several instances
// put all three in a shared store. Every call answers through a callback so that a store on
// the network fits the same shape; the in-memory ones answer before returning.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "clock.h"
#include "lru_map.h"
#include "proto.h"

namespace hub {

// open: new pcs register on first use; closed: only during an enrolment window; known: no new
// pc now (its network's registrations for the day are used up).
enum class Policy { open, closed, known };

// A pc registered by its first connection that never authenticated again is forgotten after
// this long (one seen twice is kept).
constexpr int64_t kForgetUnreturnedSeconds = 30 * 86400;

enum class Auth {
  ok,          // known pc, same key
  added,       // first connection of this pc: its key is now stored
  wrongKey,    // known pc, another key
  notAllowed,  // unknown pc and the policy refuses new ones
  error,       // the store failed
};
const char* authName(Auth a);

class Registry {
 public:
  virtual ~Registry() = default;
  // Trust on first use. keyHash is the raw SHA-256 of the agent's key.
  virtual void authenticate(const std::string& pc, const std::string& keyHash, Policy policy,
                            int64_t nowUnix, std::function<void(Auth)> done) = 0;
};

struct CodeOwner {
  enum Kind { none, one, conflict } kind = none;
  std::string pc;
};

class Directory {
 public:
  virtual ~Directory() = default;
  // The pc's connection is here now; done gets the instance that held it before ("" when
  // none, or in one process).
  virtual void agentUp(const std::string& pc, std::function<void(std::string)> done) = 0;
  // The pc's connection here is alive (its ping).
  virtual void agentSeen(const std::string& /*pc*/) {}
  // The pc's connection here ended: it is offline and its pairing hash goes, unless another
  // instance holds the pc by now.
  virtual void agentDown(const std::string& pc) = 0;
  virtual void online(const std::vector<std::string>& pcs,
                      std::function<void(std::vector<bool>)> done) = 0;
  // The instance holding each pc's connection ("" offline); an empty answer when that is not
  // known now (the shared store is unreachable). One process answers "" for every pc.
  virtual void locate(const std::vector<std::string>& pcs,
                      std::function<void(std::vector<std::string>)> done) {
    done(std::vector<std::string>(pcs.size()));
  }
  // The pc's live pairing hash, replacing its previous one, until `until`.
  virtual void claimCode(const std::string& pc, const std::string& hash, TimePoint until) = 0;
  virtual void dropCode(const std::string& pc) = 0;
  virtual void findCode(const std::string& hash, std::function<void(CodeOwner)> done) = 0;
};

// The instances of one hub reaching each other (several instances; none in one process).
class Bus {
 public:
  virtual ~Bus() = default;
  // Sends msg to the named instance; done(false) when no instance received it.
  virtual void send(const std::string& instance, std::string msg,
                    std::function<void(bool)> done) = 0;
};

class Limiter {
 public:
  virtual ~Limiter() = default;
  // Counts one event under key when fewer than `limit` were counted within the last
  // `window`; answers whether it was counted (allowed).
  virtual void take(const std::string& key, int limit, Duration window,
                    std::function<void(bool)> done) = 0;
  // Answers whether `limit` events were counted under key within `window` (counts nothing).
  virtual void full(const std::string& key, int limit, Duration window,
                    std::function<void(bool)> done) = 0;
  // A flag under key that holds for `ttl` (bans, lock-outs).
  virtual void setFlag(const std::string& key, Duration ttl) = 0;
  virtual void flag(const std::string& key, std::function<void(bool)> done) = 0;
  // Housekeeping, called about once a minute.
  virtual void purge() {}
};

// A client's allowance over all its limit keys (an IPv6 client's /48, /56 and /64): one event
// counted under prefix + each key, within limit times the key's scale, when no key is full;
// done(true) when it was counted. A refused event counts under no key.
void takeEach(Limiter& l, const std::string& prefix, const std::vector<LimitKey>& keys, int limit,
              Duration window, std::function<void(bool)> done);
// Whether a flag is set under prefix + any of the keys.
void flagAny(Limiter& l, const std::string& prefix, const std::vector<LimitKey>& keys,
             std::function<void(bool)> done);

// The registry's size as `stats` prints it.
struct RegistryStats {
  size_t pcs = 0, returned = 0, once = 0, waiting = 0;
};
template <class Rows>
RegistryStats registryStats(const Rows& rows) {
  RegistryStats s;
  for (const auto& r : rows) {
    ++s.pcs;
    if (!r.hasKey) {
      ++s.waiting;
    } else if (r.returned) {
      ++s.returned;
    } else {
      ++s.once;
    }
  }
  return s;
}

// ---- one process

class MemoryDirectory : public Directory {
 public:
  explicit MemoryDirectory(const Time& time) : time_(time) {}
  void agentUp(const std::string& pc, std::function<void(std::string)> done) override {
    online_.insert(pc);
    done({});
  }
  void agentDown(const std::string& pc) override {
    online_.erase(pc);
    dropCode(pc);
  }
  void online(const std::vector<std::string>& pcs,
              std::function<void(std::vector<bool>)> done) override;
  void claimCode(const std::string& pc, const std::string& hash, TimePoint until) override;
  void dropCode(const std::string& pc) override;
  void findCode(const std::string& hash, std::function<void(CodeOwner)> done) override;
  size_t codes() const { return byPc_.size(); }
  // What this process holds (set again in a shared store after it comes back).
  const std::set<std::string>& onlineHere() const { return online_; }
  struct HeldCode {
    std::string pc, hash;
    TimePoint until;
  };
  std::vector<HeldCode> codesHere(TimePoint now) const;

 private:
  struct Claim {
    std::string hash;
    TimePoint until;
  };
  const Time& time_;
  std::set<std::string> online_;
  std::unordered_map<std::string, Claim> byPc_;
  std::unordered_map<std::string, std::set<std::string>> byHash_;
};

// Exact sliding windows: each key keeps the times of its last `limit` events. The number of
// keys is bounded: when the table is full, the key used least recently goes (a key whose window
// is empty costs nothing; filling the table from many addresses refuses no one).
class MemoryLimiter : public Limiter {
 public:
  explicit MemoryLimiter(const Time& time, size_t maxKeys = 200000)
      : time_(time), hits_(maxKeys), flags_(maxKeys) {}
  void take(const std::string& key, int limit, Duration window,
            std::function<void(bool)> done) override;
  void full(const std::string& key, int limit, Duration window,
            std::function<void(bool)> done) override;
  void setFlag(const std::string& key, Duration ttl) override;
  void flag(const std::string& key, std::function<void(bool)> done) override;
  // Drops keys with nothing left in their window.
  void purge() override;
  size_t keys() const { return hits_.size() + flags_.size(); }

 private:
  struct Log {
    std::vector<TimePoint> at;  // ring of the last `limit` events
    size_t next = 0;
    Duration window{};
  };
  bool isFull(const Log& l, int limit, Duration window, TimePoint now) const;
  const Time& time_;
  LruMap<Log> hits_;
  LruMap<TimePoint> flags_;
};

// The SQLite registry: one file in the data folder. ":memory:" for tests.
class SqliteRegistry : public Registry {
 public:
  static std::unique_ptr<SqliteRegistry> open(const std::string& path, std::string& err);
  ~SqliteRegistry() override;
  void authenticate(const std::string& pc, const std::string& keyHash, Policy policy,
                    int64_t nowUnix, std::function<void(Auth)> done) override;
  Auth authenticateNow(const std::string& pc, const std::string& keyHash, Policy policy,
                       int64_t nowUnix);
  // Sets the pc's key (a copy of the shared registry kept by one of several instances);
  // returned: it authenticated again after its first connection.
  void store(const std::string& pc, const std::string& keyHash, int64_t nowUnix, bool returned);
  // Administration (the command line).
  std::string allow(const std::string& pc, int64_t nowUnix);  // "" or the error
  std::string remove(const std::string& pc);
  std::string setEnrolUntil(int64_t unixSeconds);
  int64_t enrolUntil();
  struct Row {
    std::string pc;
    bool hasKey = false;
    int64_t firstSeen = 0, lastSeen = 0;
    bool returned = true;  // authenticated again after its first connection (or added by hand)
  };
  std::vector<Row> list();
  // Forgets pcs whose only connection was before firstSeenBefore; how many went.
  int forgetUnreturned(int64_t firstSeenBefore);
  // Writes the last-seen times of pcs seen since the last batch, in one transaction (call
  // about once a minute; list, forgetting and closing do it first).
  void flushSeen();

 private:
  struct Impl;
  explicit SqliteRegistry(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hub
