// Placeholder until the panel lands.
#include "panel.h"

namespace tovi {
struct Panel::Impl {};
Panel::Panel(ConfigStore&, Hub&, Sessions&, AwakeQueue&, PanelOptions)
    : impl_(std::make_unique<Impl>()) {}
Panel::~Panel() = default;
std::string Panel::startPanel() { return "not built yet"; }
std::string Panel::panelURL() const { return ""; }
}  // namespace tovi
