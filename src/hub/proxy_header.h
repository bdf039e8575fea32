// The PROXY protocol header a load balancer puts in front of a connection it passes on
// (version 1, a text line, and version 2, binary), naming the client it came from. No I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "proto.h"

namespace hub {

struct ProxyHeader {
  enum Status {
    incomplete,  // a header may still follow: read more
    bad,         // not a header, or a malformed one: the connection goes
    ok,
  } status = incomplete;
  size_t length = 0;         // bytes the header takes (ok); what follows is the client's
  std::optional<Ip> source;  // the client; none for the balancer's own connection (LOCAL,
                             // UNKNOWN), which is then accounted to the balancer
};

// The longest header accepted: a version 1 line is at most 107 bytes; version 2 carries
// its addresses and optional fields (TLVs), which here may take at most 1024 bytes.
constexpr size_t kProxyV1Max = 107;
constexpr size_t kProxyV2Max = 16 + 1024;

// Reads the header at the start of data (all bytes received so far).
ProxyHeader parseProxyHeader(std::string_view data);

}  // namespace hub
