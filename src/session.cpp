// Placeholder until sessions land.
#include "session.h"

namespace tovi {
struct Sessions::Impl {};
Sessions::Sessions(ConfigStore&, Hub&, Video&, SessionOptions) : impl_(std::make_unique<Impl>()) {}
Sessions::~Sessions() = default;
bool Sessions::initWebRTC() { return false; }
void Sessions::startSession(const std::string&, const std::string&) {}
void Sessions::answerSession(const std::string&, const std::string&, const std::string&) {}
void Sessions::closeSession(const std::string&) {}
void Sessions::dropPhoneSessions(const std::string&) {}
int Sessions::activeCount() { return 0; }
std::set<std::string> Sessions::keyIDs() { return {}; }
std::string fingerprint(std::string_view) { return ""; }
}  // namespace tovi
