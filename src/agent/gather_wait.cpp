#include "gather_wait.h"

#include <algorithm>

namespace tovi {

GatherWait::GatherWait(time_point start, std::chrono::milliseconds limit,
                       std::chrono::milliseconds relayWait, bool turnListed)
    : start_(start), limit_(limit), relayWait_(relayWait), turnListed_(turnListed) {}

void GatherWait::candidate(std::string_view text, time_point at) {
  // "... typ <type> ...": the word after "typ".
  const size_t pos = text.find(" typ ");
  if (pos == std::string_view::npos) return;
  std::string_view type = text.substr(pos + 5);
  type = type.substr(0, type.find(' '));
  if (type == "relay") {
    relay_ = true;
    return;
  }
  if (type == "srflx" && !srflx_) {
    srflx_ = true;
    firstSrflx_ = at;
  } else if (type != "host" && type != "srflx") {
    return;
  }
  lastOther_ = other_ ? std::max(lastOther_, at) : at;
  other_ = true;
}

GatherWait::time_point GatherWait::deadline() const {
  if (complete_) return start_;
  time_point end = start_ + limit_;
  if (turnListed_ && other_) {
    const auto took =
        srflx_ ? std::chrono::duration_cast<std::chrono::milliseconds>(firstSrflx_ - start_)
               : std::chrono::milliseconds(0);
    end = std::min(end, lastOther_ + std::max(relayWait_, took));
  }
  return end;
}
}  // namespace tovi
