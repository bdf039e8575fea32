// What a clipboard facility reported to its watcher, in order, for the tests of both OSes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"

namespace tovi_test {

struct ClipboardSeen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, size_t>> texts;

  tovi::ClipboardFacility::OnText sink() {
    return [this](std::string text, size_t size) {
      {
        std::lock_guard l(mu);
        texts.emplace_back(std::move(text), size);
      }
      cv.notify_all();
    };
  }
  // The report at index, or nothing after 10 s.
  std::optional<std::pair<std::string, size_t>> next(size_t index) {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return texts.size() > index; }))
      return std::nullopt;
    return texts[index];
  }
};

}  // namespace tovi_test
