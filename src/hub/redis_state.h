// The hub's shared state in Redis, for several instances behind a load balancer:
//   pc:<pc>          hash: key (SHA-256 of the agent's key), first, last (the registry)
//   online:<pc>      the instance holding the pc's connection, expiring unless refreshed
//   code:<hash>      the pc holding that pairing hash (SET NX, expiring); codeof:<pc> its hash
//   conflict:<hash>  two pcs claimed that hash: look-ups answer "conflict" until it expires
//   rate:<key>       fixed-window counters (INCR with expiry); flag:<key> bans and lock-outs
//   hub:<instance>   each instance's channel (Bus)
// Each keeps what this instance holds in memory too, and answers from it while Redis is
// unreachable; after Redis comes back, what is held here is written there again.
#pragma once

#include <memory>
#include <string>

#include "redis.h"
#include "state.h"

namespace hub {

class RedisDirectory : public Directory {
 public:
  RedisDirectory(RedisLink& link, const Time& time, std::string self,
                 Duration onlineTtl = seconds(90));
  void agentUp(const std::string& pc, std::function<void(std::string)> done) override;
  void agentSeen(const std::string& pc) override;
  void agentDown(const std::string& pc) override;
  void online(const std::vector<std::string>& pcs,
              std::function<void(std::vector<bool>)> done) override;
  void locate(const std::vector<std::string>& pcs,
              std::function<void(std::vector<std::string>)> done) override;
  void claimCode(const std::string& pc, const std::string& hash, TimePoint until) override;
  void dropCode(const std::string& pc) override;
  void findCode(const std::string& hash, std::function<void(CodeOwner)> done) override;

 private:
  void hold(const std::string& pc);
  void claim(const std::string& pc, const std::string& hash, TimePoint until);
  RedisLink& link_;
  const Time& time_;
  std::string self_;
  Duration ttl_;
  MemoryDirectory mem_;
};

// Fixed windows in Redis: a client gets `limit` events per window whichever instance it
// reaches. While Redis is unreachable, each instance counts alone.
class RedisLimiter : public Limiter {
 public:
  RedisLimiter(RedisLink& link, const Time& time) : link_(link), mem_(time) {}
  void take(const std::string& key, int limit, Duration window,
            std::function<void(bool)> done) override;
  void full(const std::string& key, int limit, Duration window,
            std::function<void(bool)> done) override;
  void setFlag(const std::string& key, Duration ttl) override;
  void flag(const std::string& key, std::function<void(bool)> done) override;
  void purge() override { mem_.purge(); }

 private:
  RedisLink& link_;
  MemoryLimiter mem_;
};

// The registry in Redis (trust on first use across instances). Each instance keeps a copy of
// the keys it has seen in its own SQLite file: while Redis is unreachable, known pcs with
// their key still connect; unknown ones are told to come back later.
class RedisRegistry : public Registry {
 public:
  RedisRegistry(RedisLink& link, SqliteRegistry& copy) : link_(link), copy_(copy) {}
  void authenticate(const std::string& pc, const std::string& keyHash, Policy policy,
                    int64_t nowUnix, std::function<void(Auth)> done) override;

 private:
  RedisLink& link_;
  SqliteRegistry& copy_;
};

// The command line's administration of the shared registry (a blocking connection of its own):
// the same operations as on the SQLite file.
class RedisAdmin {
 public:
  static std::unique_ptr<RedisAdmin> connect(const std::string& address,
                                             const std::string& password, std::string& err);
  ~RedisAdmin();
  RedisAdmin(const RedisAdmin&) = delete;
  RedisAdmin& operator=(const RedisAdmin&) = delete;
  std::string allow(const std::string& pc, int64_t nowUnix);  // "" or the error
  std::string remove(const std::string& pc);
  std::string setEnrolUntil(int64_t unixSeconds);
  std::vector<SqliteRegistry::Row> list();

 private:
  struct Impl;
  explicit RedisAdmin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Each instance's channel.
class RedisBus : public Bus {
 public:
  // onMessage gets what other instances send to `self`.
  RedisBus(RedisLink& link, const std::string& self,
           std::function<void(std::string_view)> onMessage);
  void send(const std::string& instance, std::string msg, std::function<void(bool)> done) override;

 private:
  RedisLink& link_;
};

}  // namespace hub
