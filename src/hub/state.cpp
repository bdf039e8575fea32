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
  dropCode(pc);
  byPc_[pc] = Claim{hash, until};
  byHash_[hash].insert(pc);
}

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
    std::vector<std::string> expired;
    for (const auto& pc : h->second) {
      if (byPc_.at(pc).until <= now) {
        expired.push_back(pc);
        continue;
      }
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

bool MemoryLimiter::isFull(const Log& l, int limit, Duration window, TimePoint now) const {
  if (limit <= 0) return true;
  if (l.at.size() < static_cast<size_t>(limit)) return false;
  // The oldest of the last `limit` events is the next slot of the ring.
  return now - l.at[l.next % l.at.size()] < window;
}

void MemoryLimiter::take(const std::string& key, int limit, Duration window,
                         std::function<void(bool)> done) {
  const TimePoint now = time_.now();
  auto it = hits_.find(key);
  if (it == hits_.end()) {
    if (keys() >= maxKeys_) purge();
    if (keys() >= maxKeys_ || limit <= 0) return done(false);
    it = hits_.emplace(key, Log{}).first;
  }
  Log& l = it->second;
  l.window = std::max(l.window, window);
  if (isFull(l, limit, window, now)) return done(false);
  if (l.at.size() < static_cast<size_t>(limit)) {
    l.at.push_back(now);
    l.next = 0;
  } else {
    l.at[l.next % l.at.size()] = now;
    l.next = (l.next + 1) % l.at.size();
  }
  done(true);
}

void MemoryLimiter::full(const std::string& key, int limit, Duration window,
                         std::function<void(bool)> done) {
  auto it = hits_.find(key);
  if (it == hits_.end()) return done(limit <= 0);
  done(isFull(it->second, limit, window, time_.now()));
}

void MemoryLimiter::setFlag(const std::string& key, Duration ttl) {
  if (keys() >= maxKeys_) purge();
  flags_[key] = time_.now() + ttl;
}

void MemoryLimiter::flag(const std::string& key, std::function<void(bool)> done) {
  auto it = flags_.find(key);
  if (it == flags_.end()) return done(false);
  if (it->second <= time_.now()) {
    flags_.erase(it);
    return done(false);
  }
  done(true);
}

void MemoryLimiter::purge() {
  const TimePoint now = time_.now();
  for (auto it = hits_.begin(); it != hits_.end();) {
    const auto& at = it->second.at;
    const TimePoint newest = at.empty() ? TimePoint{} : *std::max_element(at.begin(), at.end());
    if (at.empty() || now - newest >= it->second.window) {
      it = hits_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = flags_.begin(); it != flags_.end();) {
    if (it->second <= now) {
      it = flags_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace hub
