// The configuration store with the agent's P-256 key.
#include "config.h"
#include "keys.h"

namespace tovi {

ConfigStore::ConfigStore(std::string dir)
    : dir_(std::move(dir)), ownKeys_(std::make_unique<P256KeySource>()), keys_(ownKeys_.get()) {}

}  // namespace tovi
