// Messages from other instances (split at 0xFF) into a core of several instances with one
// agent online, a live pairing hash and a phone bound to an agent elsewhere.
#include <cstddef>
#include <cstdint>

#include "fuzz_links.h"
#include "proto.h"

namespace {
class NullBus : public hub::Bus {
 public:
  void send(const std::string&, std::string, std::function<void(bool)> done) override {
    done(true);
  }
};
// Every pc is held by instance "b".
class ElsewhereDirectory : public hub::MemoryDirectory {
 public:
  using MemoryDirectory::MemoryDirectory;
  void locate(const std::vector<std::string>& pcs,
              std::function<void(std::vector<std::string>)> done) override {
    done(std::vector<std::string>(pcs.size(), "b"));
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  hub_fuzz::StillTime time;
  ElsewhereDirectory dir{time};
  hub::MemoryLimiter limiter{time};
  NullBus bus;
  hub::Core::Options o;
  o.sidPrefix = "a";
  hub::Core core(hub::Core::Deps{time, dir, limiter, nullptr, &bus}, o);
  auto agentLink = std::make_shared<hub_fuzz::NullLink>();
  const hub::Core::Id agent = core.agentOpened("AAAAAAAAAAAAAAAAAAAAAA", agentLink);
  core.agentText(
      agent,
      R"({"t":"code","hash":"8d969eef6ecad3c29a3a629280e686cf0c3f5d5a86aff3ca12020c923adc6c92"})");
  auto phoneLink = std::make_shared<hub_fuzz::NullLink>();
  const hub::Core::Id phone = core.phoneOpened(*hub::parseIp("198.51.100.1"), phoneLink);
  core.phoneText(phone, R"({"t":"open","pc":"BBBBBBBBBBBBBBBBBBBBBB"})");
  hub_fuzz::frames(data, size, [&](std::string_view f) {
    (void)hub::parseBusMsg(f);
    core.busMessage(f);
    core.agentText(agent, R"({"t":"to","sid":"bAAAAAAAAAAAAAAAAAAAAAA","m":{"t":"x"}})");
    time.t += std::chrono::seconds(3);
  });
  core.tick();
  core.phoneClosed(phone);
  core.agentClosed(agent);
  return 0;
}
