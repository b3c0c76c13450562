// One request to the kernel's routing socket and its answer, message by
// message: what the address, neighbour and route lookups share.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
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

// NetlinkRequest of a dump of `type` (RTM_GETADDR, RTM_GETNEIGH, ...) whose
// body is `body`, the family's header that follows the netlink header.
template <class Body>
base::Error NetlinkDump(uint16_t type, const Body& body, std::string_view what,
                        const std::function<void(const nlmsghdr&)>& each) {
  struct {
    nlmsghdr header;
    Body body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Body));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body = body;
  return NetlinkRequest({reinterpret_cast<const char*>(&request), sizeof request}, what, each);
}

// The OS error text of `err` after "what: ".
base::Error NetlinkFailure(std::string_view what, int err);

}  // namespace quillmere::netdiscovery
