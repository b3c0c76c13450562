// The network facts the daemon reports: the interfaces sent with a pairing
// request.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "cloud/agent_api.h"

namespace quillmere::agent {

// The discovered interfaces as pairing records, in discovery order. A
// discovery error is written to `sink` and gives an empty list.
std::vector<cloud::NetworkInterface> collectNetworkInterfaces(
    const std::function<void(std::string_view)>& sink);

}  // namespace quillmere::agent
