// Pairing codes and the exchange that pairs a phone over the hub.
#include "hub_pairing.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "common.h"
#include "config.h"
#include "keys.h"
#include "log.h"
#include "pairing.h"
#include "platform.h"

namespace tovi {

using std::chrono::milliseconds;

Pairing::Pairing(ConfigStore& cfg, const Clock& clock, milliseconds codeTTL,
                 milliseconds approvalTTL, std::function<void(const nlohmann::json&)> send,
                 std::function<void()> changed)
    : cfg_(cfg),
      clock_(clock),
      codeTTL_(codeTTL),
      approvalTTL_(approvalTTL),
      send_(std::move(send)),
      changed_(std::move(changed)),
      timerThread_([this] { timerLoop(); }) {}

Pairing::~Pairing() {
  {
    std::lock_guard l(timerMu_);
    timerQuit_ = true;
  }
  timerCv_.notify_all();
  if (timerThread_.joinable()) timerThread_.join();
}

void Pairing::timerLoop() {
  std::unique_lock l(timerMu_);
  while (!timerQuit_) {
    if (!timerAt_) {
      timerCv_.wait(l);
      continue;
    }
    const auto at = *timerAt_;
    const auto left = at - clock_.now();
    if (left < time_point::duration::zero()) {
      timerAt_.reset();
      l.unlock();
      expire();
      l.lock();
      continue;
    }
    // A little past the deadline: an attempt ends once the time is after it.
    timerCv_.wait_for(l, left + milliseconds(1), [&] { return timerQuit_ || timerAt_ != at; });
  }
}

void Pairing::setOnRequest(std::function<void(const PairRequest&)> cb) {
  onRequest_.store(cb ? std::make_shared<std::function<void(const PairRequest&)>>(std::move(cb))
                      : nullptr);
}

namespace {

// Six decimal digits, uniform over 000000-999999, from the OS random source.
std::string randomCode() {
  constexpr uint32_t kLimit = 4294000000u;  // largest multiple of 1,000,000 below 2^32
  uint32_t v = 0;
  for (;;) {
    unsigned char b[4];
    if (RAND_bytes(b, sizeof b) != 1) continue;
    v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
    if (v < kLimit) break;
  }
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06u", v % 1000000u);
  return buf;
}

nlohmann::json pairFail(const char* why) {
  return {{"t", "pairfail"}, {"why", why}};
}

}  // namespace

std::pair<std::string, Pairing::time_point> Pairing::NewCode(CodeFrom from) {
  const std::string c = randomCode();
  const std::string secret = pairRandom(kPairSecretBytes);
  time_point exp;
  std::optional<PairAttempt> ended;
  {
    std::lock_guard l(mu_);
    code_ = c;
    codeExp_ = exp = clock_.now() + codeTTL_;
    codeSecret_ = secret;
    codeFrom_ = from;
    // An attempt on the code this one replaces can no longer be allowed.
    ended.swap(attempt_);
  }
  if (ended) endDenied(*ended);
  armTimer();
  pushCode();
  changed_();
  return {c, exp};
}

std::pair<std::string, Pairing::time_point> Pairing::Code() {
  std::lock_guard l(mu_);
  if (!code_.empty() && clock_.now() > codeExp_) code_.clear();
  return {code_, codeExp_};
}

std::pair<std::string, std::string> Pairing::CodeSecret() {
  std::lock_guard l(mu_);
  if (!code_.empty() && clock_.now() > codeExp_) code_.clear();
  if (code_.empty()) return {"", ""};
  return {code_, b64url(codeSecret_)};
}

void Pairing::pushCode() {
  auto [c, exp] = Code();
  if (c.empty() || exp - clock_.now() <= time_point::duration::zero()) return;
  send_(nlohmann::json{{"t", "code"}, {"hash", sha256Hex(c)}});
}

void Pairing::clearCode() {
  {
    std::lock_guard l(mu_);
    code_.clear();
  }
  changed_();
}

void Pairing::reply(const std::string& sid, nlohmann::json msg) {
  send_(nlohmann::json{{"t", "to"}, {"sid", sid}, {"m", std::move(msg)}});
}

void Pairing::armTimer() {
  std::optional<time_point> at;
  {
    std::lock_guard l(mu_);
    if (attempt_) at = attempt_->deadline;
  }
  {
    std::lock_guard l(timerMu_);
    timerAt_ = at;
  }
  timerCv_.notify_all();
}

// An attempt that has left the state ends "denied": the phone is told, one log line.
void Pairing::endDenied(const PairAttempt& a) {
  armTimer();
  reply(a.sid, pairFail("denied"));
  logf("pairing refused: %s", peerText(a.name).c_str());
}

// Takes the attempt named id out of the state, if it is there (and, with asked, waits for
// the user); its code goes with it when clearCode.
std::optional<PairAttempt> Pairing::takeAttempt(const std::string& id, bool clearCode, bool asked) {
  std::optional<PairAttempt> a;
  {
    std::lock_guard l(mu_);
    if (!attempt_ || attempt_->id != id) return std::nullopt;
    if (asked && !attempt_->asked) return std::nullopt;
    a.swap(attempt_);
    if (clearCode) code_.clear();
  }
  armTimer();
  return a;
}

void Pairing::complete(const PairAttempt& a) {
  const std::string keyId = randB64(12);
  cfg_.addPhone(Phone{keyId, a.pub, a.name, nowMillis(), 0});
  changed_();  // the code went with the attempt
  const std::string pc = cfg_.locked([](Config& cf) { return cf.PCID; });
  reply(a.sid, {{"t", "paired"},
                {"pc", pc},
                {"keyId", keyId},
                {"agentPub", cfg_.agentPubB64()},
                {"name", hostName()}});
  logf("paired %s", peerText(a.name).c_str());
}

void Pairing::pair(const std::string& sid, const PhoneMsg& m) {
  auto [c, exp] = Code();
  if (c.empty() || clock_.now() > exp) return reply(sid, pairFail("wrong"));
  if (m.Code.size() != c.size() || CRYPTO_memcmp(m.Code.data(), c.data(), c.size()) != 0) {
    return reply(sid, pairFail("wrong"));
  }
  PairAttempt a;
  if (parsePub(m.Pub).key.empty()) return reply(sid, pairFail("bad"));
  a.pubRaw = b64Decode(m.Pub).value_or("");
  const auto commit = b64Decode(m.Commit);
  if (!commit || commit->size() != kPairCommitBytes) return reply(sid, pairFail("bad"));
  a.commitRaw = *commit;
  std::string secret;
  bool busy = false;
  {
    std::lock_guard l(mu_);
    busy = attempt_.has_value();
    secret = codeSecret_;
    a.codeFrom = codeFrom_;
  }
  // One attempt at a time per code: the one that waits is left alone.
  if (busy) return reply(sid, pairFail("busy"));
  if (!m.Proof.empty()) {
    // A wrong proof is the doing of the hub or a stranger, not a refusal by the user.
    if (!proofMatches(m.Proof, pairProof(secret, m.Pub, m.Name, m.Commit))) {
      return reply(sid, pairFail("bad"));
    }
    a.proven = true;
  }
  a.sid = sid;
  a.id = randB64(12);
  a.pub = m.Pub;
  a.name = m.Name.empty() ? "Phone" : m.Name;
  a.na = pairRandom(kPairNonceBytes);
  a.deadline = std::min(clock_.now() + approvalTTL_, exp);
  const std::string nonce = b64Encode(a.na);
  const char* fail = nullptr;
  {
    std::lock_guard l(mu_);
    // The code may have been replaced while the checks ran.
    if (code_ != c || codeSecret_ != secret)
      fail = "wrong";
    else if (attempt_)
      fail = "busy";
    else
      attempt_ = a;
  }
  if (fail) return reply(sid, pairFail(fail));
  armTimer();
  const std::string agentPub = cfg_.agentPubB64();
  nlohmann::json wait{{"t", "pairwait"}, {"agentPub", agentPub}, {"nonce", nonce}};
  if (a.proven) wait["proof"] = pairwaitProof(secret, agentPub, nonce);
  reply(sid, std::move(wait));
}

void Pairing::pairNonce(const std::string& sid, const PhoneMsg& m) {
  std::optional<PairAttempt> a;
  {
    std::lock_guard l(mu_);
    // One "pairnonce" per attempt, from the phone that sent its "pair".
    if (!attempt_ || attempt_->sid != sid || attempt_->asked) return;
    a = attempt_;
  }
  const auto np = b64Decode(m.Nonce);
  if (!np || !opensCommitment(*np, a->commitRaw)) {
    // Not the nonce the phone committed to: the attempt ends, the code stays.
    if (takeAttempt(a->id, false, false)) reply(sid, pairFail("bad"));
    return;
  }
  const std::string agentRaw = b64Decode(cfg_.agentPubB64()).value_or("");
  a->check = checkNumber(agentRaw, a->pubRaw, a->na, *np);
  if (a->proven) {
    // The phone scanned this PC's screen: nobody needs to be asked.
    if (auto done = takeAttempt(a->id, true, false)) complete(*done);
    return;
  }
  {
    std::lock_guard l(mu_);
    if (!attempt_ || attempt_->id != a->id) return;
    attempt_->asked = true;
    attempt_->check = a->check;
  }
  changed_();
  if (auto cb = onRequest_.load(); cb && *cb) {
    (*cb)(PairRequest{a->id, a->name, a->check, a->codeFrom});
  }
}

std::optional<PairRequest> Pairing::Request() {
  expire();
  std::lock_guard l(mu_);
  const auto& a = attempt_;
  if (!a || !a->asked) return std::nullopt;
  return PairRequest{a->id, a->name, a->check, a->codeFrom};
}

bool Pairing::Allow(const std::string& id) {
  expire();  // an attempt whose time is up cannot be allowed any more
  auto a = takeAttempt(id, true, true);
  if (!a) return false;
  complete(*a);
  return true;
}

bool Pairing::Refuse(const std::string& id) {
  auto a = takeAttempt(id, true, true);
  if (!a) return false;
  changed_();
  endDenied(*a);
  return true;
}

void Pairing::expire() {
  std::optional<PairAttempt> a;
  {
    std::lock_guard l(mu_);
    if (!attempt_ || clock_.now() <= attempt_->deadline) return;
    a.swap(attempt_);
    code_.clear();
  }
  armTimer();
  changed_();
  endDenied(*a);
}

// A phone's signalling connection ended: the attempt it made is cancelled.
void Pairing::gone(const std::string& sid) {
  std::optional<PairAttempt> a;
  {
    std::lock_guard l(mu_);
    if (!attempt_ || attempt_->sid != sid) return;
    a.swap(attempt_);
    code_.clear();
  }
  armTimer();
  changed_();
  endDenied(*a);
}

std::string hostName() {
  std::string h = osHostName();
  return h.empty() ? "This PC" : h;
}

}  // namespace tovi
