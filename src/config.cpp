// Placeholder: configuration lands next.
#include "config.h"

namespace tovi {
Key::Key() = default;
Key::~Key() = default;
Key::Key(Key&&) noexcept = default;
Key& Key::operator=(Key&&) noexcept = default;
std::string randB64(size_t) { return "x"; }
ConfigStore::ConfigStore(std::string dir) : dir_(std::move(dir)) {}
std::string ConfigStore::loadConfig() { return ""; }
std::string ConfigStore::saveLocked() { return ""; }
std::optional<Phone> ConfigStore::findPhone(const std::string&) { return std::nullopt; }
void ConfigStore::addPhone(Phone) {}
void ConfigStore::removePhone(const std::string&) {}
void ConfigStore::touchPhone(const std::string&) {}
std::string pubB64(const Key&) { return ""; }
std::string signRaw(const Key&, std::string_view) { return ""; }
}  // namespace tovi
