#include "core.h"

#include <set>
#include <unordered_set>
#include <vector>

#include "proto.h"

namespace hub {

using nlohmann::json;

struct Core::Agent {
  Id id = 0;
  std::string pc;
  std::shared_ptr<Link> link;
  TimePoint lastIn, lastOut;
  bool hasCode = false;
  std::set<std::string> remote;  // sids of phones on other instances bound to this agent
  // TURN credentials are earned: the pc authenticated before, or a phone opened it.
  bool returning = false, opened = false;
};

struct Core::Phone {
  Id id = 0;
  std::string sid;
  std::vector<LimitKey> keys;  // the client's address and networks
  std::shared_ptr<Link> link;
  TimePoint lastIn;
  enum State { fresh, waiting, bound } state = fresh;  // waiting: an "open" is being looked up
  std::string pc;                                      // bound to
  std::string at;  // the instance holding that agent ("": this one)
  int unseen = 0;  // checks in a row that found that agent nowhere
  bool pairing = false;
  std::string hash;  // pairing mode: the hash it opened with
  int pairs = 0;
  int nonces = 0;  // pairing mode: "pairnonce" messages sent, at most one per "pair"
  int hellos = 0, answers = 0;
  TimePoint lastHello{};
  bool helloSeen = false;
  TimePoint readyAt{};  // bound at
};

namespace {
std::string errText(const char* why) {
  return json{{"t", "err"}, {"why", why}}.dump();
}
const std::string kPong = R"({"t":"pong"})";
constexpr size_t kRemoteSidsMax = 64;
constexpr Duration kRemoteCheckEvery = seconds(5);
}  // namespace

Core::Core(Deps deps, Options opts) : d_(std::move(deps)), opts_(std::move(opts)) {}
Core::~Core() = default;

void Core::log(const std::string& line) const {
  if (d_.log) d_.log(line);
}

size_t Core::agentCount() const {
  return agents_.size();
}
size_t Core::phoneCount() const {
  return phones_.size();
}

std::string Core::sidOf(Id phone) const {
  auto it = phones_.find(phone);
  return it == phones_.end() ? "" : it->second->sid;
}

void Core::sendAgent(Agent& a, const std::string& text) {
  a.lastOut = d_.time.now();
  a.link->send(text);
}

// ---- agents

Core::Id Core::agentOpened(const std::string& pc, std::shared_ptr<Link> link, bool returning) {
  const Id id = nextId_++;
  const TimePoint now = d_.time.now();
  auto& slot = agents_[pc];
  if (slot) {
    // A newer authenticated connection of the same pc: the old one goes, its phones stay
    // bound to the pc and so follow, and its pairing hash stays with the pc.
    log("agent " + shortId(pc) + " replaced");
    agentIds_.erase(slot->id);
    slot->link->close(closeReplaced);
    slot->id = id;
    slot->link = std::move(link);
  } else {
    slot = std::make_unique<Agent>();
    slot->id = id;
    slot->pc = pc;
    slot->link = std::move(link);
    d_.dir.agentUp(pc, [this, pc](std::string prev) {
      // The pc was connected to another instance: that connection goes there.
      if (d_.bus && !prev.empty() && prev != opts_.sidPrefix) {
        d_.bus->send(prev, busText(BusMsg::replaced, pc, {}), [](bool) {});
      }
    });
    log("agent " + shortId(pc) + " online");
  }
  slot->lastIn = now;
  slot->returning = slot->returning || returning;
  agentIds_[id] = pc;
  if (!opts_.appURL.empty())
    sendAgent(*slot, json{{"t", "hub"}, {"app", opts_.appURL}}.dump());
  else
    slot->lastOut = now;
  return id;
}

void Core::agentClosed(Id id) {
  dropAgent(id, false);
}

// phonesFollow: the agent connected to another instance; its phones here go on through it.
void Core::dropAgent(Id id, bool phonesFollow) {
  auto it = agentIds_.find(id);
  if (it == agentIds_.end()) return;  // replaced or dropped before
  const std::string pc = it->second;
  agentIds_.erase(it);
  auto a = agents_.find(pc);
  if (a == agents_.end()) return;
  const std::set<std::string> remote = std::move(a->second->remote);
  agents_.erase(a);
  d_.dir.agentDown(pc);
  log("agent " + shortId(pc) + " offline");
  std::vector<Id> bound;
  for (const auto& [pid, p] : phones_) {
    if (p->state == Phone::bound && p->pc == pc) bound.push_back(pid);
  }
  if (phonesFollow) {
    follow(pc, std::move(bound));
  } else {
    for (Id pid : bound) refuse(pid, "gone", closeGone);
  }
  if (d_.bus) {
    for (const auto& sid : remote) {
      d_.bus->send(sidInstance(sid), busText(BusMsg::gone, {}, sid), [](bool) {});
    }
  }
}

void Core::agentText(Id id, std::string_view text) {
  auto it = agentIds_.find(id);
  if (it == agentIds_.end()) return;
  Agent& a = *agents_.at(it->second);
  a.lastIn = d_.time.now();
  if (text.size() > opts_.limits.agentFrameMax) {
    log("agent " + shortId(a.pc) + " frame too big");
    a.link->close(closeTooBig);
    agentClosed(id);
    return;
  }
  auto m = parseAgentMsg(text);
  if (!m) return;
  switch (m->type) {
    case AgentMsg::ping:
      d_.dir.agentSeen(a.pc);
      sendAgent(a, kPong);
      break;
    case AgentMsg::code:
      d_.dir.claimCode(a.pc, m->hash, d_.time.now() + opts_.limits.codeLifetime);
      a.hasCode = true;
      break;
    case AgentMsg::ice:
      answerIce(a);
      break;
    case AgentMsg::to:
      agentTo(a, m->sid, std::move(m->m));
      break;
    case AgentMsg::other:
      break;
  }
}

// TURN credentials go only to a pc that earned them, a few times an hour; anyone else gets the
// STUN servers alone (registering a pc is no free relay account).
void Core::answerIce(Agent& a) {
  IceSettings stunOnly = opts_.ice;
  stunOnly.turn.clear();
  const std::string pc = a.pc;
  auto answer = [this, pc](const IceSettings& s) {
    auto it = agents_.find(pc);
    if (it == agents_.end()) return;
    sendAgent(*it->second,
              json{{"t", "ice"}, {"servers", iceServers(s, pc, d_.time.unixSeconds())}}.dump());
  };
  if (opts_.ice.turn.empty() || opts_.ice.turnSecret.empty()) return answer(opts_.ice);
  if (!a.returning && !a.opened) {
    log("agent " + shortId(pc) + ": no TURN credentials before a phone opens it");
    return answer(stunOnly);
  }
  d_.limiter.take("ice:" + pc, opts_.limits.icePerPc, opts_.limits.iceWindow,
                  [this, pc, answer, stunOnly](bool ok) {
                    if (!ok) log("agent " + shortId(pc) + ": TURN credentials asked too often");
                    answer(ok ? opts_.ice : stunOnly);
                  });
}

void Core::agentTo(Agent& a, const std::string& sid, json m) {
  auto s = sids_.find(sid);
  if (s == sids_.end()) {
    // A phone on another instance, which only one that spoke to this agent can be.
    if (d_.bus && a.remote.count(sid)) {
      d_.bus->send(sidInstance(sid), busText(BusMsg::to, a.pc, sid, &m), [](bool) {});
    }
    return;
  }
  Phone& p = *phones_.at(s->second);
  if (p.state != Phone::bound || p.pc != a.pc) return;  // only phones bound to this agent
  auto t = m.find("t");
  if (p.pairing && t != m.end() && t->is_string() && t->get_ref<const std::string&>() == "paired") {
    // The code is used up: nobody else may reach this agent through its hash.
    d_.dir.dropCode(a.pc);
    a.hasCode = false;
  }
  p.link->send(json{{"t", "from"}, {"m", std::move(m)}}.dump());
}

// ---- phones

Core::Id Core::phoneOpened(const Ip& client, std::shared_ptr<Link> link) {
  const Id id = nextId_++;
  auto p = std::make_unique<Phone>();
  p->id = id;
  p->sid = opts_.sidPrefix + randomB64Url(16);
  p->keys = limitKeys(client);
  p->link = std::move(link);
  p->lastIn = d_.time.now();
  sids_[p->sid] = id;
  phones_[id] = std::move(p);
  return id;
}

void Core::phoneClosed(Id id) {
  dropPhone(id, closeNormal, true);
}

void Core::dropPhone(Id id, uint16_t code, bool tellAgent) {
  auto it = phones_.find(id);
  if (it == phones_.end()) return;
  std::unique_ptr<Phone> p = std::move(it->second);
  phones_.erase(it);
  sids_.erase(p->sid);
  if (p->state == Phone::bound) {
    if (--phonesOf_[p->pc] == 0) phonesOf_.erase(p->pc);
    auto a = agents_.find(p->pc);
    if (tellAgent && !p->at.empty()) {
      if (d_.bus) d_.bus->send(p->at, busText(BusMsg::bye, p->pc, p->sid), [](bool) {});
    } else if (tellAgent && a != agents_.end()) {
      sendAgent(*a->second, json{{"t", "bye"}, {"sid", p->sid}}.dump());
    }
  }
  p->link->close(code);
}

void Core::refuse(Id id, const char* why, uint16_t code) {
  auto it = phones_.find(id);
  if (it == phones_.end()) return;
  it->second->link->send(errText(why));
  dropPhone(id, code, true);
}

void Core::phoneText(Id id, std::string_view text) {
  auto it = phones_.find(id);
  if (it == phones_.end()) return;
  Phone& p = *it->second;
  p.lastIn = d_.time.now();
  if (text.size() > opts_.limits.phoneFrameMax) return refuse(id, "bad", closeBad);
  PhoneMsg m = parsePhoneMsg(text);
  switch (m.type) {
    case PhoneMsg::ping:
      p.link->send(kPong);
      return;
    case PhoneMsg::status: {
      if (p.state != Phone::fresh) return refuse(id, "bad", closeBad);
      takeEach(d_.limiter, "status:", p.keys, opts_.limits.statusPerAddr, opts_.limits.statusWindow,
               [this, id, pcs = std::move(m.pcs)](bool ok) mutable {
                 if (!phones_.count(id)) return;
                 if (!ok) return refuse(id, "rate", closeRate);
                 d_.dir.online(pcs, [this, id, pcs](std::vector<bool> on) {
                   auto ph = phones_.find(id);
                   if (ph == phones_.end()) return;
                   auto list = json::array();
                   for (size_t i = 0; i < pcs.size() && i < on.size(); ++i) {
                     if (on[i]) list.push_back(pcs[i]);
                   }
                   ph->second->link->send(json{{"t", "status"}, {"online", list}}.dump());
                 });
               });
      return;
    }
    case PhoneMsg::openPc:
      if (p.state != Phone::fresh) return refuse(id, "bad", closeBad);
      p.state = Phone::waiting;
      return openPc(id, m.pc);
    case PhoneMsg::openPair:
      if (p.state != Phone::fresh) return refuse(id, "bad", closeBad);
      p.state = Phone::waiting;
      return openPair(id, m.hash);
    case PhoneMsg::to:
      if (p.state != Phone::bound) return refuse(id, "bad", closeBad);
      return phoneTo(id, std::move(m.m));
    case PhoneMsg::bad:
      return refuse(id, "bad", closeBad);
  }
}

void Core::openPc(Id id, const std::string& pc) {
  takeEach(d_.limiter, "open:", phones_.at(id)->keys, opts_.limits.openPcPerAddr,
           opts_.limits.openPcWindow, [this, id, pc](bool ok) {
             if (!phones_.count(id)) return;
             if (!ok) return refuse(id, "rate", closeRate);
             if (!agents_.count(pc)) {
               return bindWhere(id, pc, false, {}, "offline", closeOffline);
             }
             bind(id, pc, false, {});
           });
}

void Core::openPair(Id id, const std::string& hash) {
  const Limits& L = opts_.limits;
  // Each look-up counts against the client's address and networks; no failure anywhere else
  // shuts anyone out (a hit only reaches the PC, where its user decides).
  takeEach(d_.limiter, "pair:", phones_.at(id)->keys, L.pairPerAddr, L.pairWindow,
           [this, id, hash](bool ok) {
             if (!phones_.count(id)) return;
             if (!ok) return refuse(id, "rate", closeRate);
             d_.dir.findCode(hash, [this, id, hash](CodeOwner owner) {
               if (!phones_.count(id)) return;
               if (owner.kind == CodeOwner::one && !agents_.count(owner.pc) && d_.bus) {
                 return bindWhere(id, owner.pc, true, hash, "nocode", closeOffline);
               }
               if (owner.kind == CodeOwner::conflict) return refuse(id, "conflict", closeConflict);
               if (owner.kind != CodeOwner::one || !agents_.count(owner.pc)) {
                 return refuse(id, "nocode", closeOffline);
               }
               bind(id, owner.pc, true, hash);
             });
           });
}

// The pc's agent is not here: with several instances, bind to the one holding it.
void Core::bindWhere(Id id, const std::string& pc, bool pairing, const std::string& hash,
                     const char* notFound, uint16_t code) {
  auto fail = [this, id, notFound, code] { refuse(id, notFound, code); };
  if (!d_.bus) return fail();
  d_.dir.locate({pc}, [this, id, pc, pairing, hash, fail](std::vector<std::string> at) {
    if (!phones_.count(id)) return;
    if (agents_.count(pc)) return bind(id, pc, pairing, hash);  // it came here meanwhile
    if (at.size() != 1 || at[0].empty() || at[0] == opts_.sidPrefix) return fail();
    bind(id, pc, pairing, hash);
    auto it = phones_.find(id);
    if (it == phones_.end() || it->second->state != Phone::bound) return;
    it->second->at = at[0];
    toInstance(at[0], busText(BusMsg::bind, pc, it->second->sid), id);
  });
}

// A message for another instance; when none received it, the phone's agent is gone.
void Core::toInstance(const std::string& instance, std::string text, Id phone) {
  d_.bus->send(instance, std::move(text), [this, phone](bool delivered) {
    if (!delivered) refuse(phone, "gone", closeGone);
  });
}

void Core::bind(Id id, const std::string& pc, bool pairing, const std::string& hash) {
  auto it = phones_.find(id);
  if (it == phones_.end()) return;
  Phone& p = *it->second;
  if (phonesOf_[pc] >= opts_.limits.maxPhonesPerAgent) displaceSilentPhone(pc);
  size_t& n = phonesOf_[pc];
  if (n >= opts_.limits.maxPhonesPerAgent) {
    if (n == 0) phonesOf_.erase(pc);
    return refuse(id, "busy", closeBusy);
  }
  ++n;
  p.state = Phone::bound;
  p.pc = pc;
  p.pairing = pairing;
  p.hash = hash;
  p.readyAt = d_.time.now();
  if (auto a = agents_.find(pc); a != agents_.end()) a->second->opened = true;
  p.link->send(R"({"t":"ready"})");
}

// The pc's phone slots are full: the oldest phone opened by pc that has not said "hello" makes
// room (knowing a pc id is not enough to hold its slots).
void Core::displaceSilentPhone(const std::string& pc) {
  const Phone* oldest = nullptr;
  for (const auto& [pid, q] : phones_) {
    if (q->state != Phone::bound || q->pc != pc || q->pairing || q->helloSeen) continue;
    if (!oldest || q->readyAt < oldest->readyAt) oldest = q.get();
  }
  if (oldest) refuse(oldest->id, "busy", closeBusy);
}

void Core::phoneTo(Id id, json m) {
  Phone& p = *phones_.at(id);
  auto t = m.find("t");
  const std::string type = t != m.end() && t->is_string() ? t->get<std::string>() : "";
  const TimePoint now = d_.time.now();
  if (p.pairing) {
    if (type == "pairnonce") {
      // The phone's answer to the PC's "pairwait": one per "pair" it sent, never before.
      if (p.nonces >= p.pairs) return refuse(id, "bad", closeBad);
      ++p.nonces;
      return forward(id, m);
    }
    auto c = m.find("code");
    if (type != "pair" || c == m.end() || !c->is_string() ||
        !ctEqual(sha256Hex(c->get_ref<const std::string&>()), p.hash)) {
      return refuse(id, "bad", closeBad);
    }
    if (++p.pairs > opts_.limits.pairsPerSocket) return refuse(id, "rate", closeRate);
    return forward(id, m);
  }
  if (type == "answer") {
    // At most one answer per hello: a phone cannot flood its agent.
    if (p.answers >= p.hellos) return refuse(id, "bad", closeBad);
    ++p.answers;
    return forward(id, m);
  }
  if (type != "hello") return refuse(id, "bad", closeBad);
  if (p.helloSeen && now - p.lastHello < opts_.limits.helloGap) {
    return refuse(id, "rate", closeRate);
  }
  p.helloSeen = true;
  p.lastHello = now;
  d_.limiter.take("hello:" + p.pc, opts_.limits.helloPerPc, opts_.limits.helloPcWindow,
                  [this, id, m = std::move(m)](bool ok) {
                    auto ph = phones_.find(id);
                    if (ph == phones_.end()) return;
                    if (!ok) return refuse(id, "rate", closeRate);
                    ++ph->second->hellos;
                    forward(id, m);
                  });
}

void Core::forward(Id id, const json& m) {
  Phone& p = *phones_.at(id);
  if (!p.at.empty()) {
    if (!d_.bus) return refuse(id, "gone", closeGone);
    return toInstance(p.at, busText(BusMsg::from, p.pc, p.sid, &m), id);
  }
  auto a = agents_.find(p.pc);
  if (a == agents_.end()) return refuse(id, "gone", closeGone);
  sendAgent(*a->second, json{{"t", "from"}, {"sid", p.sid}, {"m", m}}.dump());
}

// ---- other instances

void Core::busMessage(std::string_view text) {
  BusMsg b = parseBusMsg(text);
  switch (b.type) {
    case BusMsg::bad:
      return;
    case BusMsg::from:
    case BusMsg::bind: {
      auto a = agents_.find(b.pc);
      if (a == agents_.end()) {
        const std::string inst = sidInstance(b.sid);
        if (d_.bus && !inst.empty() && inst != opts_.sidPrefix) {
          d_.bus->send(inst, busText(BusMsg::gone, {}, b.sid), [](bool) {});
        }
        return;
      }
      Agent& ag = *a->second;
      ag.opened = true;
      if (!ag.remote.count(b.sid)) {
        if (ag.remote.size() >= kRemoteSidsMax) ag.remote.erase(ag.remote.begin());
        ag.remote.insert(b.sid);
      }
      if (b.type == BusMsg::from) {
        sendAgent(ag, json{{"t", "from"}, {"sid", b.sid}, {"m", std::move(b.m)}}.dump());
      }
      return;
    }
    case BusMsg::bye: {
      auto a = agents_.find(b.pc);
      if (a == agents_.end() || !a->second->remote.erase(b.sid)) return;
      sendAgent(*a->second, json{{"t", "bye"}, {"sid", b.sid}}.dump());
      return;
    }
    case BusMsg::to: {
      auto s = sids_.find(b.sid);
      if (s == sids_.end()) return;
      Phone& p = *phones_.at(s->second);
      if (p.state != Phone::bound || p.pc != b.pc || p.at.empty()) return;
      auto t = b.m.find("t");
      if (p.pairing && t != b.m.end() && t->is_string() &&
          t->get_ref<const std::string&>() == "paired") {
        d_.dir.dropCode(p.pc);
      }
      p.link->send(json{{"t", "from"}, {"m", std::move(b.m)}}.dump());
      return;
    }
    case BusMsg::gone: {
      auto s = sids_.find(b.sid);
      if (s == sids_.end()) return;
      const Phone& p = *phones_.at(s->second);
      if (p.state == Phone::bound && !p.at.empty()) refuse(s->second, "gone", closeGone);
      return;
    }
    case BusMsg::replaced: {
      auto a = agents_.find(b.pc);
      if (a == agents_.end()) return;
      log("agent " + shortId(b.pc) + " replaced on another instance");
      a->second->link->close(closeReplaced);
      dropAgent(a->second->id, true);
      return;
    }
  }
}

// The pc's agent went to another instance: its phones here are bound to it there (each one's
// sid made known to it), or told "gone" when it is found nowhere.
void Core::follow(const std::string& pc, std::vector<Id> phones) {
  if (phones.empty()) return;
  d_.dir.locate({pc}, [this, pc, phones](std::vector<std::string> at) {
    const std::string where = at.size() == 1 ? at[0] : "";
    for (Id id : phones) {
      auto it = phones_.find(id);
      if (it == phones_.end() || it->second->state != Phone::bound || it->second->pc != pc) {
        continue;
      }
      if (agents_.count(pc)) {
        it->second->at.clear();  // it came back here meanwhile
      } else if (!where.empty() && where != opts_.sidPrefix) {
        moveTo(id, where);
      } else {
        refuse(id, "gone", closeGone);
      }
    }
  });
}

void Core::moveTo(Id id, const std::string& instance) {
  Phone& p = *phones_.at(id);
  p.at = instance;
  p.unseen = 0;
  log("a phone of agent " + shortId(p.pc) + " follows it to instance " + instance);
  toInstance(instance, busText(BusMsg::bind, p.pc, p.sid), id);
}

// Phones bound to an agent on another instance follow it when it is held by yet another one,
// and are told "gone" once it is found nowhere (an instance that died says nothing itself).
void Core::checkRemote() {
  const TimePoint now = d_.time.now();
  if (!d_.bus || now - lastRemoteCheck_ < kRemoteCheckEvery) return;
  lastRemoteCheck_ = now;
  std::set<std::string> pcSet;
  for (const auto& [id, p] : phones_) {
    if (p->state == Phone::bound && !p->at.empty()) pcSet.insert(p->pc);
  }
  if (pcSet.empty()) return;
  std::vector<std::string> pcs(pcSet.begin(), pcSet.end());
  d_.dir.locate(pcs, [this, pcs](std::vector<std::string> at) {
    if (at.size() != pcs.size()) return;  // not known now: nothing is dropped
    std::unordered_map<std::string, std::string> where;
    for (size_t i = 0; i < pcs.size(); ++i) where[pcs[i]] = at[i];
    std::vector<Id> gone;
    std::vector<std::pair<Id, std::string>> moved;
    for (const auto& [id, p] : phones_) {
      if (p->state != Phone::bound || p->at.empty()) continue;
      auto w = where.find(p->pc);
      if (w == where.end() || w->second == p->at) {
        p->unseen = 0;
      } else if (!w->second.empty()) {
        moved.emplace_back(id, w->second);  // held by another instance now
      } else if (++p->unseen >= 2) {
        // Nowhere twice in a row (Redis may just have come back and not yet heard from the
        // agent's instance).
        gone.push_back(id);
      }
    }
    for (Id id : gone) refuse(id, "gone", closeGone);
    for (const auto& [id, held] : moved) {
      auto it = phones_.find(id);
      if (it == phones_.end()) continue;
      if (held == opts_.sidPrefix) {
        if (agents_.count(it->second->pc)) {
          it->second->at.clear();  // the agent is here now
          log("a phone of agent " + shortId(it->second->pc) + " follows it here");
        } else {
          refuse(id, "gone", closeGone);
        }
      } else {
        moveTo(id, held);
      }
    }
  });
}

// ---- liveness

void Core::tick() {
  const TimePoint now = d_.time.now();
  const Limits& L = opts_.limits;
  std::vector<Id> silentAgents, silentPhones;
  for (auto& [pc, a] : agents_) {
    if (now - a->lastIn >= L.silentDrop) {
      silentAgents.push_back(a->id);
    } else if (now - a->lastOut >= L.agentQuiet) {
      sendAgent(*a, kPong);
    }
  }
  std::vector<Id> mute;
  for (auto& [id, p] : phones_) {
    if (now - p->lastIn >= L.silentDrop) {
      silentPhones.push_back(id);
    } else if (p->state == Phone::bound && !p->pairing && !p->helloSeen &&
               now - p->readyAt >= L.helloWait) {
      mute.push_back(id);
    }
  }
  for (Id id : mute) refuse(id, "timeout", closeSilent);
  for (Id id : silentAgents) {
    auto it = agentIds_.find(id);
    if (it == agentIds_.end()) continue;
    log("agent " + shortId(it->second) + " silent");
    agents_.at(it->second)->link->close(closeSilent);
    agentClosed(id);
  }
  for (Id id : silentPhones) dropPhone(id, closeSilent, true);
  checkRemote();
}

}  // namespace hub
