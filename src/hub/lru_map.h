// A map of bounded size: inserting into a full one drops the entry used least recently.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace hub {

template <class V>
class LruMap {
 public:
  explicit LruMap(size_t max) : max_(max < 1 ? 1 : max) {}

  // The entry under key, now the most recently used; nullptr when there is none.
  V* find(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // The entry under key, made (value-initialised) if missing, dropping the least recently
  // used entry when the map is full.
  V& get(const std::string& key) {
    if (V* v = find(key)) return *v;
    if (index_.size() >= max_) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    order_.emplace_front(key, V{});
    index_.emplace(key, order_.begin());
    return order_.front().second;
  }
  void erase(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }
  // Drops every entry for which drop(value) is true.
  template <class F>
  void eraseIf(F drop) {
    for (auto it = order_.begin(); it != order_.end();) {
      if (drop(it->second)) {
        index_.erase(it->first);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
  }
  size_t size() const { return index_.size(); }

 private:
  size_t max_;
  std::list<std::pair<std::string, V>> order_;  // most recently used first
  std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index_;
};

}  // namespace hub
