// One request to the kernel's routing socket and its answer, message by
// message: what the address, neighbour and route lookups share.
#pragma once

#include <linux/netlink.h>

#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace quillmere::netdiscovery {

// Sends `request` (a netlink message whose header says its length, type and
// flags) on a fresh NETLINK_ROUTE socket and hands each answer message to
// `each` until the dump ends (NLMSG_DONE) or, for a single request, after
// the first message. A kernel refusal (NLMSG_ERROR) is returned, named by
// `what`. Needs no capability.
base::Error NetlinkRequest(std::span<const char> request, std::string_view what,
                           const std::function<void(const nlmsghdr&)>& each);

// The OS error text of `err` after "what: ".
base::Error NetlinkFailure(std::string_view what, int err);

}  // namespace quillmere::netdiscovery
