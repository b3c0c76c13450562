// Which interface the kernel sends a packet to an IPv4 address out of.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.h"

namespace quillmere::netdiscovery {

struct Route {
  int Index = 0;           // the output interface's index
  std::string Interface;   // and its name
  bool Gateway = false;    // through a router: the address is not on a local link
  bool Broadcast = false;  // the address is a local subnet's broadcast address
};

// The kernel's answer for `ip` (RTM_GETROUTE), or its refusal (for example
// "network is unreachable").
base::Result<Route> SystemRouteTo(const std::array<uint8_t, 4>& ip);

}  // namespace quillmere::netdiscovery
