/*
 * Implements the in-memory directory and rate limiter, and the helpers that apply one limit or
 * flag lookup to several keys. The directory holds pairing hashes in two maps, by pc and by hash,
 * which have to change together. The limiter keeps recent event times for each key and an expiry
 * for each flag; stale entries go in purge or, for flags, when next asked. The helpers step from
 * key to key inside callbacks, so they also work with a Limiter that answers later.
 */
#include "state.h"

#include <algorithm>

namespace hub {

const char* authName(Auth a) {
  switch (a) {
    case Auth::ok:
      return "ok";
    case Auth::added:
      return "added";
    case Auth::wrongKey:
      return "wrong key";
    case Auth::notAllowed:
      return "not allowed";
    case Auth::error:
      return "store error";
  }
  return "?";
}

void MemoryDirectory::online(const std::vector<std::string>& pcs,
                             std::function<void(std::vector<bool>)> done) {
  std::vector<bool> r;
  r.reserve(pcs.size());
  for (const auto& pc : pcs) r.push_back(online_.count(pc) != 0);
  done(std::move(r));
}

void MemoryDirectory::claimCode(const std::string& pc, const std::string& hash, TimePoint until) {
  // Removes the pc from its old hash's set first; otherwise findCode would still find it under a
  // hash it no longer holds.
  dropCode(pc);
  byPc_[pc] = Claim{hash, until};
  byHash_[hash].insert(pc);
}

// Keeps both maps in step: a pc is in byHash_ under exactly the hash stored for it in byPc_. The
// at() in findCode relies on this.
void MemoryDirectory::dropCode(const std::string& pc) {
  auto it = byPc_.find(pc);
  if (it == byPc_.end()) return;
  auto h = byHash_.find(it->second.hash);
  if (h != byHash_.end()) {
    h->second.erase(pc);
    if (h->second.empty()) byHash_.erase(h);
  }
  byPc_.erase(it);
}

void MemoryDirectory::findCode(const std::string& hash, std::function<void(CodeOwner)> done) {
  const TimePoint now = time_.now();
  CodeOwner r;
  auto h = byHash_.find(hash);
  if (h != byHash_.end()) {
    // Collected and dropped after the loop, because dropCode erases from the set being walked and
    // may remove the set itself.
    std::vector<std::string> expired;
    for (const auto& pc : h->second) {
      if (byPc_.at(pc).until <= now) {
        expired.push_back(pc);
        continue;
      }
      // One live holder gives its pc; a second turns the answer into a conflict without a pc, and
      // further ones leave it so.
      if (r.kind == CodeOwner::none) {
        r = CodeOwner{CodeOwner::one, pc};
      } else {
        r = CodeOwner{CodeOwner::conflict, {}};
      }
    }
    for (const auto& pc : expired) dropCode(pc);
  }
  done(std::move(r));
}

std::vector<MemoryDirectory::HeldCode> MemoryDirectory::codesHere(TimePoint now) const {
  std::vector<HeldCode> out;
  for (const auto& [pc, c] : byPc_) {
    if (c.until > now) out.push_back({pc, c.hash, c.until});
  }
  return out;
}

// With limit 3, a 60 s window and events at 0, 20 and 50 s, the key is full at 59 s and free at 60
// s. A key should keep to one limit, since the ring grows to that size.
bool MemoryLimiter::isFull(const Log& l, int limit, Duration window, TimePoint now) const {
  if (limit <= 0) return true;
  if (l.at.size() < static_cast<size_t>(limit)) return false;
  // The oldest of the last `limit` events is the next slot of the ring.
  return now - l.at[l.next % l.at.size()] < window;
}

void MemoryLimiter::take(const std::string& key, int limit, Duration window,
                         std::function<void(bool)> done) {
  if (limit <= 0) return done(false);
  const TimePoint now = time_.now();
  Log& l = hits_.get(key);
  // Remembers the longest window used, so that purge does not drop times still needed.
  l.window = std::max(l.window, window);
  if (isFull(l, limit, window, now)) return done(false);
  if (l.at.size() < static_cast<size_t>(limit)) {
    l.at.push_back(now);
    l.next = 0;
  } else {
    // Overwrites the oldest time, which isFull has just found outside the window, and moves on to
    // the next oldest.
    l.at[l.next % l.at.size()] = now;
    l.next = (l.next + 1) % l.at.size();
  }
  done(true);
}

void MemoryLimiter::full(const std::string& key, int limit, Duration window,
                         std::function<void(bool)> done) {
  // An unknown key has no events, so it is full only when nothing is allowed at all.
  const Log* l = hits_.find(key);
  if (!l) return done(limit <= 0);
  done(isFull(*l, limit, window, time_.now()));
}

void MemoryLimiter::setFlag(const std::string& key, Duration ttl) {
  // Replaces an earlier expiry, even a later one.
  flags_.get(key) = time_.now() + ttl;
}

void MemoryLimiter::flag(const std::string& key, std::function<void(bool)> done) {
  const TimePoint* until = flags_.find(key);
  if (!until) return done(false);
  if (*until <= time_.now()) {
    flags_.erase(key);
    return done(false);
  }
  done(true);
}

void MemoryLimiter::purge() {
  const TimePoint now = time_.now();
  hits_.eraseIf([now](const Log& l) {
    if (l.at.empty()) return true;
    // Judged by the newest event: once that has left the window, all the others have too.
    return now - *std::max_element(l.at.begin(), l.at.end()) >= l.window;
  });
  flags_.eraseIf([now](TimePoint until) { return until <= now; });
}

namespace {

void takeFrom(Limiter& l, std::string prefix, std::vector<LimitKey> keys, size_t i, int limit,
              Duration window, std::function<void(bool)> done) {
  if (i >= keys.size()) return done(true);
  const std::string key = prefix + keys[i].key;
  // A limit of 10 with scale 4 allows 40 events under this key.
  const int n = limit * keys[i].scale;
  l.take(key, n, window,
         [&l, prefix = std::move(prefix), keys = std::move(keys), i, limit, window,
          done = std::move(done)](bool ok) mutable {
           if (!ok) return done(false);
           takeFrom(l, std::move(prefix), std::move(keys), i + 1, limit, window, std::move(done));
         });
}

// First every key is asked whether it is full, so that a refusal counts nothing anywhere.
void checkFrom(Limiter& l, std::string prefix, std::vector<LimitKey> keys, size_t i, int limit,
               Duration window, std::function<void(bool)> done) {
  // No key was full, so counting starts again from the first key.
  if (i >= keys.size()) {
    return takeFrom(l, std::move(prefix), std::move(keys), 0, limit, window, std::move(done));
  }
  const std::string key = prefix + keys[i].key;
  const int n = limit * keys[i].scale;
  l.full(key, n, window,
         [&l, prefix = std::move(prefix), keys = std::move(keys), i, limit, window,
          done = std::move(done)](bool full) mutable {
           if (full) return done(false);
           checkFrom(l, std::move(prefix), std::move(keys), i + 1, limit, window, std::move(done));
         });
}

void flagFrom(Limiter& l, std::string prefix, std::vector<LimitKey> keys, size_t i,
              std::function<void(bool)> done) {
  // Reached when no key had its flag set; an empty list also gives false.
  if (i >= keys.size()) return done(false);
  const std::string key = prefix + keys[i].key;
  l.flag(key, [&l, prefix = std::move(prefix), keys = std::move(keys), i,
               done = std::move(done)](bool set) mutable {
    if (set) return done(true);
    flagFrom(l, std::move(prefix), std::move(keys), i + 1, std::move(done));
  });
}

}  // namespace

void takeEach(Limiter& l, const std::string& prefix, const std::vector<LimitKey>& keys, int limit,
              Duration window, std::function<void(bool)> done) {
  // With a single key, take checks and counts in one step, so the separate round of questions is
  // not needed.
  if (keys.size() == 1) {
    return l.take(prefix + keys[0].key, limit * keys[0].scale, window, std::move(done));
  }
  checkFrom(l, prefix, keys, 0, limit, window, std::move(done));
}

void flagAny(Limiter& l, const std::string& prefix, const std::vector<LimitKey>& keys,
             std::function<void(bool)> done) {
  flagFrom(l, prefix, keys, 0, std::move(done));
}

}  // namespace hub
