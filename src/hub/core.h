// The hub's routing logic, free of sockets: agents and phones come in as Links, their text
// frames as strings, time from an injected clock. The server feeds it; tests drive it
// directly. Single-threaded: every call comes from the hub's one I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock.h"
#include "ice.h"
#include "proto.h"
#include "state.h"

namespace hub {

// One WebSocket as the core sees it.
class Link {
 public:
  virtual ~Link() = default;
  // Queues one text frame.
  virtual void send(std::string text) = 0;
  // Closes with a WebSocket close code once what was queued before has gone.
  virtual void close(uint16_t code) = 0;
};

// WebSocket close codes the hub uses.
enum Close : uint16_t {
  closeNormal = 1000,
  closeTooBig = 1009,
  closeReplaced = 4001,  // a newer connection of the same pc took over
  closeSilent = 4008,    // nothing arrived for too long
  closeBad = 4400,
  closeOffline = 4404,
  closeConflict = 4409,
  closeGone = 4410,
  closeRate = 4429,
  closeBusy = 4503,
};

struct Limits {
  // Per-address allowances count under an IPv4 address, or an IPv6 /64 with its /56 and /48
  // at kSiteScale and kProviderScale times the allowance.
  int pairPerAddr = 10;  // pairing look-ups
  Duration pairWindow = minutes(10);
  int pairsPerSocket = 3;
  int openPcPerAddr = 30;
  Duration openPcWindow = minutes(1);
  Duration helloGap = seconds(2);  // per socket
  int helloPerPc = 20;
  Duration helloPcWindow = minutes(1);
  int statusPerAddr = 6;
  Duration statusWindow = minutes(1);
  int agentUpgradesPerAddr = 30;
  Duration agentUpgradeWindow = minutes(1);
  int newPcsPerNetwork = 50;  // a day, per IPv4 /24 or IPv6 /48
  // TURN credentials: at most this many "ice" answers per pc and window.
  int icePerPc = 4;
  Duration iceWindow = hours(1);
  // A phone opened by pc that has not sent "hello" this long after "ready" is closed.
  Duration helloWait = seconds(10);
  int authFailPerAddr = 10;
  Duration authFailWindow = minutes(10);
  Duration authBan = minutes(10);
  size_t phoneFrameMax = 64 * 1024;
  size_t agentFrameMax = 256 * 1024;
  size_t queueMessages = 64;
  size_t queueBytes = 1024 * 1024;
  size_t maxConnections = 20000;
  // Connections held, counted when accepted: per IPv4 address or IPv6 /64, per IPv4 /24 or
  // IPv6 /56, per IPv6 /48; and per address those that have not finished a request.
  size_t maxPerAddress = 50;
  size_t maxPerSubnet = 200;
  size_t maxPerSite = 800;
  size_t maxUnfinishedPerAddress = 8;
  size_t maxPhonesPerAgent = 4;
  // The PROXY header, the TLS handshake, and each request line with its headers.
  Duration requestTime = seconds(3);
  Duration codeLifetime = minutes(10);
  Duration silentDrop = seconds(75);
  Duration agentQuiet = seconds(60);  // a pong goes to an agent that heard nothing this long
};

using Logger = std::function<void(const std::string&)>;

class Core {
 public:
  using Id = uint64_t;
  struct Deps {
    const Time& time;
    Directory& dir;
    Limiter& limiter;
    Logger log;
    Bus* bus = nullptr;  // several instances: the others, reached through the shared store
  };
  struct Options {
    Limits limits;
    IceSettings ice;
    std::string appURL;     // told to agents as {"t":"hub","app":...}; empty: not told
    std::string sidPrefix;  // names this instance in every sid
  };

  Core(Deps deps, Options opts);
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // An authenticated agent connection; replaces an older one of the same pc. returning: the
  // pc authenticated before this connection (not its first).
  Id agentOpened(const std::string& pc, std::shared_ptr<Link> link, bool returning = true);
  void agentText(Id id, std::string_view text);
  void agentClosed(Id id);

  // A phone connection accepted from the client address `client`.
  Id phoneOpened(const Ip& client, std::shared_ptr<Link> link);
  void phoneText(Id id, std::string_view text);
  void phoneClosed(Id id);

  // A message from another instance of this hub (several instances).
  void busMessage(std::string_view text);

  // Liveness: call about once a second.
  void tick();

  size_t agentCount() const;
  size_t phoneCount() const;
  const Limits& limits() const { return opts_.limits; }
  // The sid of a phone connection ("" when unknown), for tests and logs.
  std::string sidOf(Id phone) const;

 private:
  struct Agent;
  struct Phone;
  void dropPhone(Id id, uint16_t code, bool tellAgent);
  void refuse(Id id, const char* why, uint16_t code);
  void openPc(Id id, const std::string& pc);
  void openPair(Id id, const std::string& hash);
  void bind(Id id, const std::string& pc, bool pairing, const std::string& hash);
  void phoneTo(Id id, nlohmann::json m);
  void forward(Id id, const nlohmann::json& m);
  void agentTo(Agent& a, const std::string& sid, nlohmann::json m);
  void answerIce(Agent& a);
  void displaceSilentPhone(const std::string& pc);
  void sendAgent(Agent& a, const std::string& text);
  void bindWhere(Id id, const std::string& pc, bool pairing, const std::string& hash,
                 const char* notFound, uint16_t code);
  void toInstance(const std::string& instance, std::string text, Id phoneOnFailure);
  void checkRemote();
  void dropAgent(Id id, bool phonesFollow);
  void follow(const std::string& pc, std::vector<Id> phones);
  void moveTo(Id phone, const std::string& instance);
  void log(const std::string& line) const;

  Deps d_;
  Options opts_;
  Id nextId_ = 1;
  std::unordered_map<std::string, std::unique_ptr<Agent>> agents_;  // pc -> connection
  std::unordered_map<Id, std::string> agentIds_;                    // live connection -> pc
  std::unordered_map<Id, std::unique_ptr<Phone>> phones_;
  std::unordered_map<std::string, Id> sids_;
  std::unordered_map<std::string, size_t> phonesOf_;  // pc -> bound phones
  TimePoint lastRemoteCheck_{};
};

}  // namespace hub
