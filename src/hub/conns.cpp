#include "conns.h"

#include <utility>

namespace hub {

namespace {

void drop(std::unordered_map<std::string, size_t>& m, const std::string& k) {
  auto it = m.find(k);
  if (it != m.end() && --it->second == 0) m.erase(it);
}

size_t countOf(const std::unordered_map<std::string, size_t>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

ConnTable::Slot ConnTable::open(const Ip& a) {
  std::vector<std::pair<std::string, size_t>> buckets;
  if (a.v4()) {
    buckets = {{a.str(), caps_.perAddress}, {netText(a, 24), caps_.perSubnet}};
  } else {
    buckets = {{netText(a, 64), caps_.perAddress},
               {netText(a, 56), caps_.perSubnet},
               {netText(a, 48), caps_.perSite}};
  }
  if (countOf(unfinished_, buckets[0].first) >= caps_.unfinished) return {};
  for (const auto& [key, cap] : buckets) {
    if (countOf(held_, key) >= cap) return {};
  }
  Slot s;
  s.table_ = this;
  s.unfinished_ = true;
  ++unfinished_[buckets[0].first];
  for (auto& [key, cap] : buckets) {
    ++held_[key];
    s.keys_.push_back(std::move(key));
  }
  return s;
}

size_t ConnTable::heldBy(const std::string& key) const {
  return countOf(held_, key);
}

size_t ConnTable::unfinishedOf(const std::string& key) const {
  return countOf(unfinished_, key);
}

ConnTable::Slot::Slot(Slot&& o) noexcept
    : table_(std::exchange(o.table_, nullptr)),
      keys_(std::move(o.keys_)),
      unfinished_(o.unfinished_) {}

ConnTable::Slot& ConnTable::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    release();
    table_ = std::exchange(o.table_, nullptr);
    keys_ = std::move(o.keys_);
    unfinished_ = o.unfinished_;
  }
  return *this;
}

ConnTable::Slot::~Slot() {
  release();
}

void ConnTable::Slot::finished() {
  if (!table_ || !unfinished_) return;
  unfinished_ = false;
  drop(table_->unfinished_, keys_[0]);
}

void ConnTable::Slot::release() {
  if (!table_) return;
  finished();
  for (const auto& k : keys_) drop(table_->held_, k);
  table_ = nullptr;
  keys_.clear();
}

}  // namespace hub
