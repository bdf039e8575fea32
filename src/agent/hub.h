// The hub link: connection, messages, pairing codes and ICE servers.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tovi {

class ConfigStore;

// Adds DER-encoded certificates (the system store's roots on Windows) to the TLS context's
// trusted roots; text that is no certificate is skipped. Returns how many were read.
size_t addRootCertificates(ssl_ctx_st* ctx, const std::vector<std::string>& der);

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

// The link's open connection as the Hub writes to it. The network connection is internal;
// tests attach their own to drive the message logic without a network.
class HubConn {
 public:
  virtual ~HubConn() = default;
  // Writes one text message; "" on success, else the error text. Called with mu held.
  virtual std::string writeText(const std::string& text) = 0;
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
  // Told about every sleep of the Run loop before it starts: kind is "backoff" (after a
  // failed dial), "pause" (after a lost connection) or "noaddr" (no hub address known).
  std::function<void(std::string_view kind, std::chrono::milliseconds d)> onSleep;
};

// The fields of a phone's message ("m" of a "from").
struct PhoneMsg {
  std::string T, Code, Pub, Name, KeyID, SDP, Sig;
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
  // The phone app's address as the hub told it ({"t":"hub","app":...}); "" until told.
  std::string AppURL();
  // Installs the change callback (atomic publication).
  void setOnChange(std::function<void()> cb);
  void changed();

  // Pairing codes.
  std::pair<std::string, time_point> NewCode();
  std::pair<std::string, time_point> Code();
  void pushCode();
  void clearCode();
  void pair(const std::string& sid, const PhoneMsg& m);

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

// The OS host name, or "This PC".
std::string hostName();
// An app address the panel may show: https://, printable, no quotes or angle brackets.
bool appAddressOk(std::string_view a);

}  // namespace tovi
