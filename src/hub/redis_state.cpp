/*
 * Shares directory, limiter, registry and messaging between instances through Redis, and gives the
 * command line a blocking connection to the same registry. The hub-side classes queue commands on
 * one RedisLink and finish in its callbacks; without a usable reply, most look-ups turn to a copy
 * in memory or SQLite. Steps that read a key and then write it are Lua scripts, because Redis runs
 * a script as one unit and two instances cannot interleave. Directory changes go to memory first,
 * so they can be written to Redis again after a reconnection.
 */
#include "redis_state.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cstdlib>

#include "proto.h"

namespace hub {

namespace {

// Gives a duration as the decimal text that PX and PEXPIRE take. Redis refuses a PX of 0, so
// anything under one millisecond becomes "1"; 90 seconds becomes "90000".
std::string ms(Duration d) {
  const auto n = std::chrono::duration_cast<milliseconds>(d).count();
  return std::to_string(n < 1 ? 1 : n);
}

// online:<pc> set to this instance when free or already ours, with a fresh expiry.
const char* kHold = R"(
local v = redis.call('GET', KEYS[1])
if v == false or v == ARGV[1] then
  redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
  return 1
end
return 0)";

// The pc's code goes (if still its own). Last key: codeof:<pc>; last argument: the pc.
const std::string kDropCode = R"(
local h = redis.call('GET', KEYS[#KEYS])
if h then
  if redis.call('GET', 'code:' .. h) == ARGV[#ARGV] then redis.call('DEL', 'code:' .. h) end
  redis.call('DEL', KEYS[#KEYS])
end
return 1)";

// The pc's connection here ended: offline and without code, unless another instance holds
// the pc by now.
const std::string kDown = R"(
if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('DEL', KEYS[1]))" +
                          kDropCode;

// KEYS: codeof:<pc>, code:<hash>, conflict:<hash>; ARGV: pc, hash, ttl ms. The pc's previous
// code goes; the hash is claimed with SET NX; a claim that finds another pc there marks the
// hash as a conflict for both.
const char* kClaim = R"(
local old = redis.call('GET', KEYS[1])
if old and old ~= ARGV[2] and redis.call('GET', 'code:' .. old) == ARGV[1] then
  redis.call('DEL', 'code:' .. old)
end
redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])
if redis.call('SET', KEYS[2], ARGV[1], 'NX', 'PX', ARGV[3]) then return 1 end
if redis.call('GET', KEYS[2]) == ARGV[1] then
  redis.call('PEXPIRE', KEYS[2], ARGV[3])
  return 1
end
redis.call('SET', KEYS[3], '1', 'PX', ARGV[3])
return 0)";

// The expiry is set only by the event that brings the count to 1, so the window runs from its
// first event and later ones do not extend it. With both calls in one script, a counter cannot be
// left without an expiry between them.
const char* kIncr = R"(
local n = redis.call('INCR', KEYS[1])
if n == 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end
return n)";

// KEYS: pc:<pc>, enrol_until; ARGV: key hash, now, closed policy ("1"). Answers {"key", stored}
// for a known pc, {"added"} when this call stored the key, {"notallowed"}.
const char* kAuth = R"(
local k = redis.call('HGET', KEYS[1], 'key')
if k and k ~= '' then return {'key', k} end
if k == '' then
  redis.call('HSET', KEYS[1], 'key', ARGV[1], 'last', ARGV[2])
  return {'added'}
end
if ARGV[3] == '2' then return {'notallowed'} end
if ARGV[3] == '1' and tonumber(ARGV[2]) >= tonumber(redis.call('GET', KEYS[2]) or '0') then
  return {'notallowed'}
end
redis.call('HSET', KEYS[1], 'key', ARGV[1], 'first', ARGV[2], 'last', ARGV[2])
redis.call('EXPIRE', KEYS[1], ARGV[4])
return {'added'})";

// Builds EVAL, script, key count, keys, arguments. The count tells Redis where KEYS ends and ARGV
// begins: for kHold it is "1", followed by the online key, the instance name and the milliseconds.
std::vector<std::string> eval(const std::string& script, std::vector<std::string> keys,
                              std::vector<std::string> args) {
  std::vector<std::string> v{"EVAL", script, std::to_string(keys.size())};
  for (auto& k : keys) v.push_back(std::move(k));
  for (auto& a : args) v.push_back(std::move(a));
  return v;
}

// Covers a null reply too, so callers may index items up to n - 1 once this is true.
bool isArray(const RedisReply* r, size_t n) {
  return r && r->type == RedisReply::array && r->items.size() == n;
}

}  // namespace

// ---- directory

RedisDirectory::RedisDirectory(RedisLink& link, const Time& time, std::string self,
                               Duration onlineTtl)
    : link_(link), time_(time), self_(std::move(self)), ttl_(onlineTtl), mem_(time) {
  // Redis came (back): what this instance holds is written there again.
  link_.onUp([this] {
    // hold() does not overwrite another instance's entry, so a pc that moved elsewhere during the
    // outage stays there.
    for (const auto& pc : mem_.onlineHere()) hold(pc);
    for (const auto& c : mem_.codesHere(time_.now())) claim(c.pc, c.hash, c.until);
  });
}

// Only extends or takes a free entry; a refusal is not reported. Calls for a connected pc must
// come more often than ttl_, or the entry expires and the pc looks offline.
void RedisDirectory::hold(const std::string& pc) {
  link_.send(eval(kHold, {"online:" + pc}, {self_, ms(ttl_)}));
}

// Unlike hold(), this takes the pc over from whichever instance had it, as the newest connection
// wins. done gets the previous holder, which may be this instance itself, or "" when there was
// none or Redis gave no answer.
void RedisDirectory::agentUp(const std::string& pc, std::function<void(std::string)> done) {
  mem_.agentUp(pc, [](std::string) {});
  // The GET option returns the old value in the same command that writes the new one, so no other
  // instance's write can fall between the two.
  link_.command({"SET", "online:" + pc, self_, "PX", ms(ttl_), "GET"},
                [done = std::move(done)](const RedisReply* r) {
                  done(r && r->isString() ? r->str : std::string());
                });
}

void RedisDirectory::agentSeen(const std::string& pc) {
  hold(pc);
}

void RedisDirectory::agentDown(const std::string& pc) {
  mem_.agentDown(pc);
  // The order matters: kDown compares the first key with the first argument, and the kDropCode
  // text appended to it reads the last of each. When another instance holds the pc, the script
  // returns before it touches the code.
  link_.send(eval(kDown, {"online:" + pc, "codeof:" + pc}, {self_, pc}));
}

void RedisDirectory::online(const std::vector<std::string>& pcs,
                            std::function<void(std::vector<bool>)> done) {
  locate(pcs, [this, pcs, done = std::move(done)](std::vector<std::string> at) {
    // locate() reports a missing answer as an empty list, which differs in size from any non-empty
    // pcs; memory then answers. The list is captured by copy because the reply comes after
    // online() has returned.
    if (at.size() != pcs.size()) return mem_.online(pcs, done);
    std::vector<bool> on;
    for (const auto& a : at) on.push_back(!a.empty());
    done(std::move(on));
  });
}

void RedisDirectory::locate(const std::vector<std::string>& pcs,
                            std::function<void(std::vector<std::string>)> done) {
  // MGET without keys is an error in Redis, so an empty list is answered here, before locate()
  // returns.
  if (pcs.empty()) return done({});
  std::vector<std::string> cmd{"MGET"};
  for (const auto& pc : pcs) cmd.push_back("online:" + pc);
  link_.command(std::move(cmd), [n = pcs.size(), done = std::move(done)](const RedisReply* r) {
    // An empty list means "no answer"; pcs that are all offline give n empty strings instead.
    if (!isArray(r, n)) return done({});
    std::vector<std::string> at;
    // A missing key still takes its place, so results line up with pcs: two pcs with only the
    // first online give its instance and "".
    for (const auto& item : r->items) at.push_back(item.isString() ? item.str : "");
    done(std::move(at));
  });
}

// Redis gets the time left, not the end time, so a claim repeated after a reconnection still ends
// at until: with 40 seconds left the keys get "40000". An expired claim must stop here, since ms()
// would turn it into a one-millisecond claim.
void RedisDirectory::claim(const std::string& pc, const std::string& hash, TimePoint until) {
  const Duration left = until - time_.now();
  if (left <= Duration::zero()) return;
  link_.send(
      eval(kClaim, {"codeof:" + pc, "code:" + hash, "conflict:" + hash}, {pc, hash, ms(left)}));
}

void RedisDirectory::claimCode(const std::string& pc, const std::string& hash, TimePoint until) {
  mem_.claimCode(pc, hash, until);
  // The script's answer is not read; a clash with another pc shows later, when findCode() meets
  // the conflict key.
  claim(pc, hash, until);
}

void RedisDirectory::dropCode(const std::string& pc) {
  mem_.dropCode(pc);
  // With a single key and argument, the script's "last" ones are simply these two.
  link_.send(eval(kDropCode, {"codeof:" + pc}, {pc}));
}

void RedisDirectory::findCode(const std::string& hash, std::function<void(CodeOwner)> done) {
  link_.command({"MGET", "code:" + hash, "conflict:" + hash},
                [this, hash, done = std::move(done)](const RedisReply* r) {
                  if (!isArray(r, 2)) return mem_.findCode(hash, done);
                  // Conflict is tested first because the code key still names the pc that claimed
                  // first; reading that key alone would pick one of two claimants.
                  if (r->items[1].isString()) return done({CodeOwner::conflict, {}});
                  if (r->items[0].isString()) return done({CodeOwner::one, r->items[0].str});
                  done({});
                });
}

// ---- limiter

void RedisLimiter::take(const std::string& key, int limit, Duration window,
                        std::function<void(bool)> done) {
  // Refused events are counted as well, without prolonging the window. The memory counter advances
  // only when Redis gives no number, so after an outage begins it does not know the events Redis
  // had counted.
  link_.command(eval(kIncr, {"rate:" + key}, {ms(window)}),
                [this, key, limit, window, done = std::move(done)](const RedisReply* r) {
                  if (!r || r->type != RedisReply::integer) {
                    return mem_.take(key, limit, window, done);
                  }
                  // The count includes this event: with a limit of 5, the fifth gets 5 and passes,
                  // the sixth gets 6 and is refused.
                  done(r->num <= limit);
                });
}

void RedisLimiter::full(const std::string& key, int limit, Duration window,
                        std::function<void(bool)> done) {
  // Reads without counting. The test is >= where take() has <=, because this event is not in the
  // number: at 5 of 5 the window is full and the next take() would fail.
  link_.command({"GET", "rate:" + key},
                [this, key, limit, window, done = std::move(done)](const RedisReply* r) {
                  if (!r) return mem_.full(key, limit, window, done);
                  long long n = 0;
                  // A key that does not exist comes back as nil and leaves n at 0, meaning no
                  // events in the current window.
                  if (r->isString()) n = std::atoll(r->str.c_str());
                  done(n >= limit);
                });
}

void RedisLimiter::setFlag(const std::string& key, Duration ttl) {
  mem_.setFlag(key, ttl);
  link_.send({"SET", "flag:" + key, "1", "PX", ms(ttl)});
}

void RedisLimiter::flag(const std::string& key, std::function<void(bool)> done) {
  link_.command({"EXISTS", "flag:" + key},
                [this, key, done = std::move(done)](const RedisReply* r) {
                  // Only a yes from Redis is final. On 0 or no reply memory is asked too, so a
                  // flag set here while Redis was unreachable still counts.
                  if (r && r->type == RedisReply::integer && r->num > 0) return done(true);
                  mem_.flag(key, done);
                });
}

// ---- registry

void RedisRegistry::authenticate(const std::string& pc, const std::string& keyHash, Policy policy,
                                 int64_t nowUnix, std::function<void(Auth)> done) {
  const std::string now = std::to_string(nowUnix);
  // The policy matters only for a pc without an entry: "2" refuses it, "1" accepts it while now is
  // below enrol_until, "0" accepts it. If two instances meet the same new pc at once, one script
  // stores the key and the other gets that key back to compare.
  link_.command(
      eval(kAuth, {"pc:" + pc, "enrol_until"},
           {keyHash, now,
            policy == Policy::known    ? "2"
            : policy == Policy::closed ? "1"
                                       : "0",
            std::to_string(kForgetUnreturnedSeconds)}),
      [this, pc, keyHash, nowUnix, now, done = std::move(done)](const RedisReply* r) {
        if (!r || r->type != RedisReply::array || r->items.empty() || !r->items[0].isString()) {
          // Redis unreachable: a pc this instance has seen before still connects.
          const Auth a = copy_.authenticateNow(pc, keyHash, Policy::closed, nowUnix);
          // The copy may only confirm or reject a key it knows. Its other results become error,
          // since whether a new pc is admitted is decided in Redis.
          return done(a == Auth::ok         ? Auth::ok
                      : a == Auth::wrongKey ? Auth::wrongKey
                                            : Auth::error);
        }
        const std::string& what = r->items[0].str;
        if (what == "notallowed") return done(Auth::notAllowed);
        if (what == "added") {
          // Stored as not yet returned, matching the expiry the script puts on a newly enrolled
          // pc.
          copy_.store(pc, keyHash, nowUnix, false);
          return done(Auth::added);
        }
        // The shape is checked before items[1] is read below.
        if (what != "key" || r->items.size() != 2 || !r->items[1].isString()) {
          return done(Auth::error);
        }
        // The script only hands back the stored hash; the comparison that decides is this one.
        if (!ctEqual(r->items[1].str, keyHash)) return done(Auth::wrongKey);
        // Seen twice: kept (a pc that never comes back after its first connection expires).
        link_.send({"HSET", "pc:" + pc, "last", now});
        link_.send({"PERSIST", "pc:" + pc});
        // Refreshes the copy that the branch without a reply relies on, and marks the pc as
        // returned there so that forgetUnreturned() leaves it.
        copy_.store(pc, keyHash, nowUnix, true);
        done(Auth::ok);
      });
}

// ---- bus

RedisBus::RedisBus(RedisLink& link, const std::string& self,
                   std::function<void(std::string_view)> onMessage)
    : link_(link) {
  // The prefix must match the one in send(), or messages reach nobody.
  link_.subscribe("hub:" + self, std::move(onMessage));
}

void RedisBus::send(const std::string& instance, std::string msg, std::function<void(bool)> done) {
  link_.command({"PUBLISH", "hub:" + instance, std::move(msg)},
                [done = std::move(done)](const RedisReply* r) {
                  // PUBLISH answers with the number of subscribers that got the message. True
                  // means at least one received it, not that it was acted on; an instance that is
                  // not subscribed gives 0 and so false.
                  done(r && r->type == RedisReply::integer && r->num > 0);
                });
}

// ---- administration

struct RedisAdmin::Impl {
  redisContext* c = nullptr;
  ~Impl() {
    if (c) redisFree(c);
  }
  // One command; the reply (nullptr on a failed connection), freed by the caller.
  redisReply* run(const std::vector<std::string>& args) {
    // Passing lengths beside the pointers lets arguments be empty or contain zero bytes. The
    // pointers borrow from args, which outlives the blocking call.
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
      argv.push_back(a.data());
      lens.push_back(a.size());
    }
    return static_cast<redisReply*>(
        redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  }
  // Returns "" on success. num is written only for an integer reply, so callers set it beforehand
  // to the value that should stand otherwise.
  std::string ok(const std::vector<std::string>& args, long long* num = nullptr) {
    redisReply* r = run(args);
    if (!r) return std::string("redis: ") + c->errstr;
    // The text is copied out before the reply that owns it is freed.
    std::string err = r->type == REDIS_REPLY_ERROR ? std::string(r->str, r->len) : "";
    if (num && r->type == REDIS_REPLY_INTEGER) *num = r->integer;
    freeReplyObject(r);
    return err;
  }
};

RedisAdmin::RedisAdmin(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedisAdmin::~RedisAdmin() = default;

std::unique_ptr<RedisAdmin> RedisAdmin::connect(const std::string& address,
                                                const std::string& password, std::string& err) {
  auto impl = std::make_unique<Impl>();
  const timeval tv{5, 0};
  if (address.rfind("unix:", 0) == 0) {
    impl->c = redisConnectUnixWithTimeout(address.substr(5).c_str(), tv);
  } else {
    // The last colon separates the port, so an IPv6 host may contain colons: "[::1]:6379" gives
    // "[::1]", then "::1" without brackets, and port 6379.
    const size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    impl->c = redisConnectWithTimeout(host.c_str(), std::atoi(address.c_str() + colon + 1), tv);
  }
  // hiredis reports a failed connection through err on a context that still has to be freed; Impl
  // does that on return.
  if (!impl->c || impl->c->err) {
    err = "redis " + address + ": " + (impl->c ? impl->c->errstr : "cannot connect");
    return nullptr;
  }
  if (!password.empty()) {
    if (std::string e = impl->ok({"AUTH", password}); !e.empty()) {
      err = "redis " + address + ": AUTH: " + e;
      return nullptr;
    }
  }
  return std::unique_ptr<RedisAdmin>(new RedisAdmin(std::move(impl)));
}

std::string RedisAdmin::allow(const std::string& pc, int64_t nowUnix) {
  if (!isPcId(pc)) return "not a pc id (22 URL-safe characters)";
  // An entry with an empty key: the pc's first connection sets it.
  long long added = 0;
  // HSETNX writes only when the field is absent, so a pc that already has a key keeps it, and
  // added stays 0. The empty string is what kAuth recognises as an entry waiting for its key.
  std::string e = impl_->ok({"HSETNX", "pc:" + pc, "key", ""}, &added);
  if (e.empty() && added) {
    e = impl_->ok({"HSET", "pc:" + pc, "first", std::to_string(nowUnix), "last", "0"});
  }
  return e;
}

std::string RedisAdmin::remove(const std::string& pc) {
  long long n = 0;
  std::string e = impl_->ok({"DEL", "pc:" + pc}, &n);
  if (!e.empty()) return e;
  return n == 1 ? "" : "no such pc";
}

std::string RedisAdmin::setEnrolUntil(int64_t unixSeconds) {
  return impl_->ok({"SET", "enrol_until", std::to_string(unixSeconds)});
}

// Walks the keys page by page. The cursor "0" both starts the scan and marks its end, hence the
// test at the bottom; a page may be empty while the cursor is not yet "0". A failed page ends the
// walk with the rows gathered so far.
std::vector<SqliteRegistry::Row> RedisAdmin::list() {
  std::vector<SqliteRegistry::Row> out;
  std::string cursor = "0";
  do {
    redisReply* r = impl_->run({"SCAN", cursor, "MATCH", "pc:*", "COUNT", "500"});
    if (!r) break;
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2) {
      freeReplyObject(r);
      break;
    }
    cursor.assign(r->element[0]->str, r->element[0]->len);
    const redisReply* keys = r->element[1];
    for (size_t i = 0; i < keys->elements; ++i) {
      const std::string key(keys->element[i]->str, keys->element[i]->len);
      redisReply* h = impl_->run({"HMGET", key, "key", "first", "last"});
      if (h && h->type == REDIS_REPLY_ARRAY && h->elements == 3) {
        SqliteRegistry::Row row;
        // Drops the three characters of "pc:".
        row.pc = key.substr(3);
        row.hasKey = h->element[0]->type == REDIS_REPLY_STRING && h->element[0]->len > 0;
        if (h->element[1]->type == REDIS_REPLY_STRING)
          row.firstSeen = std::atoll(h->element[1]->str);
        if (h->element[2]->type == REDIS_REPLY_STRING)
          row.lastSeen = std::atoll(h->element[2]->str);
        // A pc that has not come back since its first connection is set to expire.
        long long ttl = -1;
        impl_->ok({"TTL", key}, &ttl);
        // TTL answers -1 for a key without expiry, the state PERSIST leaves behind. Entries made
        // by allow() have no expiry either and so also show as returned.
        row.returned = ttl == -1;
        out.push_back(row);
      }
      if (h) freeReplyObject(h);
    }
    freeReplyObject(r);
  } while (cursor != "0");
  // SCAN gives keys in no useful order; sorting matches the SQLite list.
  std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) { return x.pc < y.pc; });
  return out;
}

}  // namespace hub
