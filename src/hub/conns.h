// The connections each client holds, counted from the moment they are accepted: per address
// (an IPv4 address, an IPv6 /64), per network around it (IPv4 /24, IPv6 /56 and /48), and
// those that have not yet finished a request. No sockets: the server asks before it reads a
// byte, and tells when a request is finished and when the connection ends.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "proto.h"

namespace hub {

struct ConnCaps {
  size_t perAddress = 50;  // IPv4 address, IPv6 /64
  size_t perSubnet = 200;  // IPv4 /24, IPv6 /56
  size_t perSite = 800;    // IPv6 /48
  size_t unfinished = 8;   // per address: connections without a finished request
};

class ConnTable {
 public:
  explicit ConnTable(const ConnCaps& caps) : caps_(caps) {}
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;

  // One held connection; ends when destroyed. Empty (held() false) when it was refused.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept;
    Slot& operator=(Slot&& o) noexcept;
    ~Slot();
    bool held() const { return table_ != nullptr; }
    // Its first request is finished: it no longer counts as unfinished.
    void finished();

   private:
    friend class ConnTable;
    void release();
    ConnTable* table_ = nullptr;
    std::vector<std::string> keys_;  // address first
    bool unfinished_ = false;
  };

  // A new connection from a, not yet finished; refused (an empty Slot, nothing counted) when
  // the address or one of its networks holds its cap, or the address its unfinished ones.
  Slot open(const Ip& a);

  // For tests and figures.
  size_t heldBy(const std::string& key) const;
  size_t unfinishedOf(const std::string& key) const;
  size_t keys() const { return held_.size() + unfinished_.size(); }

 private:
  ConnCaps caps_;
  std::unordered_map<std::string, size_t> held_, unfinished_;
};

}  // namespace hub
