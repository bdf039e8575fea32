// Placeholder until the screen video lands.
#include "video.h"

namespace tovi {
struct Video::Impl {};
Video::Video(ConfigStore&) : impl_(std::make_unique<Impl>()) {}
Video::~Video() = default;
void Video::Add(const std::string&, std::shared_ptr<VideoTrack>) {}
void Video::Remove(const std::string&) {}
void Video::SetQuality(const std::string&) {}
void Video::stop() {}
void Video::restart() {}
std::string Video::pickEncoder() { return "libx264"; }
}  // namespace tovi
