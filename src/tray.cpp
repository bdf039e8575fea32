// Placeholder until the tray lands.
#include "tray.h"

namespace tovi {
struct Tray::Impl {};
Tray::Tray(TrayFacility&, TrayDeps) : impl_(std::make_unique<Impl>()) {}
Tray::~Tray() = default;
void Tray::run() {}
void Tray::onReady() {}
void Tray::refreshStatus() {}
}  // namespace tovi
