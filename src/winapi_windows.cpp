// Placeholder: the Windows layer lands next.
#include "platform.h"
#include "tray.h"

namespace tovi {
bool singleInstance(const std::string&) { return true; }
void setDPIAware() {}
std::pair<int, int> screenSize() { return {0, 0}; }
void keepAwake(AwakeQueue&) {}
void openURL(const std::string&) {}
void openFolder(const std::string&) {}
void sendInputs(const std::vector<rawInput>&) {}
void makePrivateDirs(const std::string&) {}
std::FILE* openPrivateAppend(const std::string&) { return nullptr; }
std::string writePrivateFile(const std::string&, std::string_view) { return "not built"; }
std::string exeDir() { return ""; }
std::string defaultDataBase() { return "/tmp"; }
std::string osHostName() { return ""; }
std::string ffmpegExeName() { return "ffmpeg.exe"; }
StartResult startProcess(const ProcessSpec&) { return {nullptr, "not built"}; }
std::unique_ptr<TrayFacility> makeTrayFacility() { return nullptr; }
}  // namespace tovi
