// The kernel's IPv4 neighbour table: which link-layer address answered for
// which address on which interface.
#pragma once

#include <linux/neighbour.h>

#include <array>
#include <cstdint>
#include <vector>

#include "base/mac.h"
#include "base/result.h"

namespace quillmere::netdiscovery {

struct Neighbour {
  int Index = 0;  // the interface
  std::array<uint8_t, 4> IP{};
  base::MAC MAC{};
  uint16_t State = 0;  // NUD_*

  // The entry holds a link-layer address worth reading (not one still being
  // resolved or given up on).
  bool Known() const { return !(State & (NUD_INCOMPLETE | NUD_FAILED | NUD_NOARP)) && State; }
};

// Every IPv4 entry with a 6-byte link-layer address (RTM_GETNEIGH dump).
base::Result<std::vector<Neighbour>> SystemNeighbours();

}  // namespace quillmere::netdiscovery
