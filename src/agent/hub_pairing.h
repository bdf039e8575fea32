// Pairing codes and the exchange that pairs a phone over the hub: "pair", answered
// "pairwait" (or "pairfail"); "pairnonce", which opens the phone's commitment; then the PC
// user's answer, or at once when the phone proved it scanned this PC's QR code; "paired".
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "hub_messages.h"
#include "pair_request.h"

namespace tovi {

class ConfigStore;

// One pairing attempt, from its "pair" to "paired" or "pairfail".
struct PairAttempt {
  std::string sid;
  std::string id;         // names the request in the panel
  std::string pub;        // as received
  std::string pubRaw;     // its 65 bytes
  std::string name;       // as stored and shown: "Phone" when none was sent
  std::string commitRaw;  // SHA-256 of the phone's nonce
  std::string na;         // our nonce
  std::string check;      // once the phone's nonce came
  bool proven = false;    // the "pair" proved it holds the QR secret
  bool asked = false;     // its "pairnonce" came: the user is asked
  Clock::time_point deadline{};
  CodeFrom codeFrom = CodeFrom::panel;
};

class Pairing {
 public:
  using time_point = Clock::time_point;

  // send writes one message to the hub (a failed write is not retried); changed tells that
  // the code or the waiting request changed. Neither is called with the pairing's lock held.
  Pairing(ConfigStore& cfg, const Clock& clock, std::chrono::milliseconds codeTTL,
          std::chrono::milliseconds approvalTTL, std::function<void(const nlohmann::json&)> send,
          std::function<void()> changed);
  // Stops the timer; send and changed are not called after it returns.
  ~Pairing();
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // A new code (codeTTL); it ends an attempt that waits on the old one ("denied").
  std::pair<std::string, time_point> NewCode(CodeFrom from);
  // The active code and its expiry; "" once it expired.
  std::pair<std::string, time_point> Code();
  // The active code and its QR secret (URL-safe base64 without padding); both "" when none.
  std::pair<std::string, std::string> CodeSecret();
  // Registers the active code with the hub by its hash ({"t":"code","hash":...}).
  void pushCode();
  void clearCode();

  // A phone's "pair" and "pairnonce" on the hub session sid.
  void pair(const std::string& sid, const PhoneMsg& m);
  void pairNonce(const std::string& sid, const PhoneMsg& m);
  // The phone's signalling connection ended: the attempt it made ends "denied".
  void gone(const std::string& sid);

  // The request that waits for the PC's user, if any (one whose time is up is ended first).
  std::optional<PairRequest> Request();
  // The user's answer to the request named id; false when no such request waits.
  bool Allow(const std::string& id);
  bool Refuse(const std::string& id);
  // Ends the attempt whose time is up (approvalTTL since its "pair", or the code's expiry)
  // with "denied". The pairing's own timer runs it; tests call it after moving their clock.
  void expire();
  // Told, with no lock held, when a request starts waiting for the user (atomic publication).
  void setOnRequest(std::function<void(const PairRequest&)> cb);

 private:
  void reply(const std::string& sid, nlohmann::json msg);
  void armTimer();
  void endDenied(const PairAttempt& a);
  std::optional<PairAttempt> takeAttempt(const std::string& id, bool clearCode, bool asked);
  void complete(const PairAttempt& a);
  void timerLoop();

  ConfigStore& cfg_;
  const Clock& clock_;
  const std::chrono::milliseconds codeTTL_, approvalTTL_;
  const std::function<void(const nlohmann::json&)> send_;
  const std::function<void()> changed_;
  std::atomic<std::shared_ptr<std::function<void(const PairRequest&)>>> onRequest_;

  std::mutex mu_;  // code_, codeExp_, codeSecret_, codeFrom_, attempt_
  std::string code_;
  time_point codeExp_{};
  std::string codeSecret_;  // the QR code's secret, raw
  CodeFrom codeFrom_ = CodeFrom::panel;
  std::optional<PairAttempt> attempt_;  // at most one per code

  // The timer: wakes at the attempt's deadline and ends it.
  std::mutex timerMu_;
  std::condition_variable timerCv_;
  std::optional<time_point> timerAt_;
  bool timerQuit_ = false;
  std::thread timerThread_;
};

// The OS host name, or "This PC".
std::string hostName();

}  // namespace tovi
