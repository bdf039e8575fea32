// The table of sessions that were started and are not closed, in the order of their starts.
//
// A "hello" is unsigned: anyone who knows a phone's key id can send one. So a new session is
// built beside the ones before it, and only once it is verified (the phone's signed answer
// checked, then the DTLS certificate the peer presented matched against the fingerprint it
// signed) do the sessions started before it end. Until then the live session keeps running.
//
// Bounds: at most one session that is not verified, and at most one that is. A new start
// pushes out the one not yet verified (a flood of hellos holds one pending session, never
// more); a session that becomes verified pushes out every older one, verified or not.
//
// S has `uint64_t serial` (unique, growing with each start), `std::string sid` and
// `std::string keyID`. The table takes no lock: its owner guards it, and closes the sessions
// it hands back after releasing that lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovi {

template <class S>
class SessionTable {
 public:
  using Ptr = std::shared_ptr<S>;

  // Records a new session. Returns the one not yet verified that it replaces (taken out of
  // the table), for the caller to close.
  std::vector<Ptr> add(Ptr s) {
    std::vector<Ptr> out;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.stage != Stage::verified) {
        out.push_back(std::move(it->second.s));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    const uint64_t serial = s->serial;
    entries_[serial] = Entry{std::move(s), Stage::started};
    return out;
  }

  // The session of sid that waits for its answer: the newest start for sid, when it has not
  // had an answer yet. It is marked answered, so a second answer finds nothing. Null when
  // there is none (an answer for a session that has one already is not for a live one).
  Ptr claimAnswer(std::string_view sid) {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->second.s->sid != sid) continue;
      if (it->second.stage != Stage::started) return nullptr;
      it->second.stage = Stage::answered;
      return it->second.s;
    }
    return nullptr;
  }

  // The session `serial` is verified. Returns every session started before it (taken out of
  // the table), for the caller to close; nothing when it is no longer in the table (closed or
  // replaced meanwhile), and then it must not go live.
  std::optional<std::vector<Ptr>> verify(uint64_t serial) {
    auto me = entries_.find(serial);
    if (me == entries_.end()) return std::nullopt;
    me->second.stage = Stage::verified;
    std::vector<Ptr> out;
    for (auto it = entries_.begin(); it != me;) {
      out.push_back(std::move(it->second.s));
      it = entries_.erase(it);
    }
    return out;
  }

  // Takes the session out; false when it was not in the table.
  bool remove(uint64_t serial) { return entries_.erase(serial) > 0; }
  bool contains(uint64_t serial) const { return entries_.count(serial) > 0; }

  std::vector<Ptr> withSid(std::string_view sid) const {
    return select([&](const S& s) { return s.sid == sid; });
  }
  std::vector<Ptr> withKey(std::string_view keyID) const {
    return select([&](const S& s) { return s.keyID == keyID; });
  }
  std::vector<Ptr> all() const {
    return select([](const S&) { return true; });
  }
  std::set<std::string> keyIDs() const {
    std::set<std::string> out;
    for (const auto& [serial, e] : entries_) out.insert(e.s->keyID);
    return out;
  }
  size_t size() const { return entries_.size(); }

 private:
  enum class Stage { started, answered, verified };
  struct Entry {
    Ptr s;
    Stage stage = Stage::started;
  };

  template <class Pred>
  std::vector<Ptr> select(Pred pred) const {
    std::vector<Ptr> out;
    for (const auto& [serial, e] : entries_)
      if (pred(*e.s)) out.push_back(e.s);
    return out;
  }

  std::map<uint64_t, Entry> entries_;  // by serial: the order of the starts
};

}  // namespace tovi
