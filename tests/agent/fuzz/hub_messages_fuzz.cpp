// Feeds arbitrary bytes to the hub link's dispatcher with a pairing code active and checks
// what it does: nothing escapes, and the only thing ever written back is a well-formed
// pairing reply envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "hub.h"

using namespace tovi;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

class Recorder : public HubConn {
 public:
  std::string writeText(const std::string& text) override {
    std::lock_guard l(m);
    texts.push_back(text);
    return "";
  }
  std::mutex m;
  std::vector<std::string> texts;
};

class Sink : public SessionSink {
 public:
  void startSession(const std::string&, const std::string&) override {}
  void answerSession(const std::string&, const std::string&, const std::string&) override {}
  void closeSession(const std::string&) override {}
};

struct World {
  std::shared_ptr<Recorder> conn = std::make_shared<Recorder>();
  Sink sink;
  ConfigStore cfg;
  Hub hub;
  World()
      : cfg((std::filesystem::temp_directory_path() / ("hub_fuzz_" + randB64(6))).string()),
        hub((std::filesystem::create_directories(cfg.dir()), cfg.loadConfig(), cfg)) {
    hub.setSessions(&sink);
    hub.attach(conn);
  }
};

// The replies written since the last look must be well-formed pairing envelopes, at most max.
void checkReplies(World& w, size_t max) {
  std::lock_guard l(w.conn->m);
  require(w.conn->texts.size() <= max);
  for (const auto& t : w.conn->texts) {
    auto j = nlohmann::json::parse(t, nullptr, false);
    require(j.is_object());
    require(j.size() == 3 && j["t"] == "to" && j["sid"].is_string() && j["m"].is_object());
    const auto& m = j["m"];
    require(m["t"] == "paired" || m["t"] == "pairfail" || m["t"] == "pairwait");
    if (m["t"] == "pairfail") {
      require(m["why"] == "wrong" || m["why"] == "bad" || m["why"] == "busy" ||
              m["why"] == "denied");
    }
    if (m["t"] == "pairwait") require(m["agentPub"].is_string() && m["nonce"].is_string());
  }
  w.conn->texts.clear();
}

}  // namespace

// "$CODE" in the input stands for the active code, so that inputs reach past the code check
// into the rest of the exchange; a request that then waits is allowed or refused.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World w;
  if (w.hub.Code().first.empty()) w.hub.NewCode();
  {
    std::lock_guard l(w.conn->m);
    w.conn->texts.clear();  // the code's registration
  }
  std::string text(reinterpret_cast<const char*>(data), size);
  const std::string code = w.hub.Code().first;
  for (size_t at = text.find("$CODE"); at != std::string::npos; at = text.find("$CODE", at)) {
    text.replace(at, 5, code);
    at += code.size();
  }
  w.hub.handle(text);
  checkReplies(w, 1);  // at most one reply per message
  if (auto r = w.hub.Request()) {
    if (size % 2)
      w.hub.Allow(r->id);
    else
      w.hub.Refuse(r->id);
    checkReplies(w, 1);
    require(!w.hub.Request());
  }
  return 0;
}
