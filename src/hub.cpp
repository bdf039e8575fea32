// Placeholder until the hub link lands.
#include "hub.h"

#include <thread>

#include <nlohmann/json.hpp>

namespace tovi {
struct Hub::Impl {};
Hub::Hub(ConfigStore& cfg, HubOptions opts, const Clock& clock)
    : cfg_(cfg), opts_(std::move(opts)), clock_(clock), impl_(std::make_unique<Impl>()) {}
Hub::~Hub() = default;
void Hub::setSessions(SessionSink*) {}
void Hub::Run() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
std::string Hub::send(const nlohmann::json&) { return "offline"; }
bool Hub::Online() { return false; }
void Hub::setOnChange(std::function<void()>) {}
void Hub::changed() {}
std::pair<std::string, Hub::time_point> Hub::NewCode() { return {}; }
std::pair<std::string, Hub::time_point> Hub::Code() { return {}; }
void Hub::pushCode() {}
void Hub::clearCode() {}
void Hub::pair(const std::string&, const PhoneMsg&) {}
std::string Hub::ICE() { return ""; }
void Hub::handle(std::string_view) {}
std::string Hub::discoverHub() { return ""; }
std::string Hub::hubURL() { return ""; }
std::string hostName() { return "This PC"; }
}  // namespace tovi
