// The hub link: discover the hub, dial it, read and dispatch its messages, dial again when
// the connection is lost. Pairing and the ICE server list are its parts.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "hub_messages.h"  // PhoneMsg
#include "hub_pairing.h"   // CodeFrom, PairRequest, hostName
#include "hub_url.h"       // hubAddressAllowed, kHubPlainRefused
#include "ws_conn.h"       // HubConn

namespace tovi {

class ConfigStore;

// What the hub hands to the session side (implemented by Sessions).
class SessionSink {
 public:
  virtual ~SessionSink() = default;
  // Called on the hub's reading task; returns at once (the start itself runs elsewhere).
  virtual void startSession(const std::string& sid, const std::string& keyId) = 0;
  virtual void answerSession(const std::string& sid, const std::string& sdp,
                             const std::string& sig) = 0;
  virtual void closeSession(const std::string& sid) = 0;
};

struct HubOptions {
  std::string discoveryURL = TOVI_DISCOVERY_URL;
  std::string defaultHub = TOVI_DEFAULT_HUB;
  std::string fallbackStun = TOVI_FALLBACK_STUN;  // host:port
  std::chrono::milliseconds readDeadline{90000};
  std::chrono::milliseconds writeDeadline{10000};
  std::chrono::milliseconds dialTimeout{15000};
  std::chrono::milliseconds discoverTimeout{10000};
  std::chrono::milliseconds pingEvery{25000};
  std::chrono::milliseconds lossPause{1000};
  std::chrono::milliseconds noAddressSleep{10000};
  std::chrono::milliseconds backoffFirst{1000};
  std::chrono::milliseconds backoffMax{30000};
  std::chrono::milliseconds iceWait{5000};
  std::chrono::milliseconds iceCacheTTL{std::chrono::hours(12)};
  std::chrono::milliseconds codeTTL{std::chrono::minutes(10)};
  // How long a pairing attempt waits for the PC's user to allow it.
  std::chrono::milliseconds approvalTTL{std::chrono::minutes(2)};
  // Told about every sleep of the Run loop before it starts: kind is "backoff" (after a
  // failed dial), "pause" (after a lost connection) or "noaddr" (no hub address known).
  std::function<void(std::string_view kind, std::chrono::milliseconds d)> onSleep;
};

class Hub {
 public:
  using time_point = Clock::time_point;

  Hub(ConfigStore& cfg, HubOptions opts = {}, const Clock& clock = realClock());
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void setSessions(SessionSink* s);
  // Discovery, dial, read loop, re-dial; returns only after stop().
  void Run();
  // Ends Run (tests; the agent never stops its hub link).
  void stop();

  // What a successful dial does with its connection: conn and online set, "hub connected",
  // changed(), pushCode(). detach() is the loss side: conn none, online false, changed().
  void attach(std::shared_ptr<HubConn> c);
  void detach();

  // Writes v as one text message; "" on success, "offline" or the write error.
  std::string send(const nlohmann::json& v);
  bool Online();
  // The phone app's address to show: the one the hub told ({"t":"hub","app":...}) when
  // appAddressFor accepts it, else the hub's own (see appAddressFor).
  std::string AppURL();
  // Installs the change callback (atomic publication).
  void setOnChange(std::function<void()> cb);
  void changed();

  // Pairing codes. A new code ends an attempt that waits on the old one ("denied").
  std::pair<std::string, time_point> NewCode(CodeFrom from = CodeFrom::panel);
  std::pair<std::string, time_point> Code();
  // The active code and its QR secret (URL-safe base64 without padding); both "" when none.
  std::pair<std::string, std::string> CodeSecret();
  void pushCode();
  void clearCode();

  // Pairing: "pair" answered "pairwait" (or "pairfail"); "pairnonce" opens the phone's
  // commitment, then either completes at once (the "pair" proved it holds the QR secret) or
  // waits as a request for the PC's user.
  void pair(const std::string& sid, const PhoneMsg& m);
  void pairNonce(const std::string& sid, const PhoneMsg& m);
  // The request that waits for the PC's user, if any (one whose time is up is ended first).
  std::optional<PairRequest> Request();
  // The user's answer to the request named id; false when no such request waits.
  bool Allow(const std::string& id);
  bool Refuse(const std::string& id);
  // Ends the attempt whose time is up (approvalTTL since its "pair", or the code's expiry)
  // with "denied". The hub's own timer runs it; tests call it after moving their clock.
  void expirePairing();
  // Told, with no lock held, when a request starts waiting for the user (atomic publication).
  void setOnRequest(std::function<void(const PairRequest&)> cb);

  // ICE servers as raw JSON text (cached 12 h, fallback after 5 s).
  std::string ICE();

  // Dispatches one received message.
  void handle(std::string_view data);

  std::string discoverHub();
  std::string hubURL();

  const Clock& clock() const { return clock_; }

 private:
  struct Impl;
  ConfigStore& cfg_;
  HubOptions opts_;
  const Clock& clock_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovi
