// Route and neighbour lookups over the kernel's routing socket.
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <string.h>

#include <optional>

#include "netdiscovery/neighbours.h"
#include "netdiscovery/netlink.h"
#include "netdiscovery/route.h"

namespace quillmere::netdiscovery {

// Asks for a single route, with no dump flag, so NetlinkRequest stops after the first answer
// message. The request is one fixed struct whose size is nlmsg_len, with a 32-bit destination
// prefix and the four address bytes as the RTA_DST attribute.
base::Result<Route> SystemRouteTo(const std::array<uint8_t, 4>& ip) {
  struct {
    nlmsghdr header;
    rtmsg body;
    rtattr dstAttr;
    std::array<uint8_t, 4> dst;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.rtm_family = AF_INET;
  request.body.rtm_dst_len = 32;
  request.dstAttr.rta_type = RTA_DST;
  request.dstAttr.rta_len = RTA_LENGTH(4);
  request.dst = ip;

  std::optional<Route> route;
  base::Error err =
      NetlinkRequest({reinterpret_cast<const char*>(&request), sizeof request}, "RTM_GETROUTE",
                     [&](const nlmsghdr& h) {
                       // If the first answer is not a route, `route` stays empty and the caller
                       // gets the "no interface" error below.
                       if (h.nlmsg_type != RTM_NEWROUTE) return;
                       const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(&h));
                       Route r;
                       r.Broadcast = rt->rtm_type == RTN_BROADCAST;
                       int len = static_cast<int>(RTM_PAYLOAD(&h));
                       for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
                         // The output index is copied only when its payload is exactly an int; an
                         // RTA_OIF of any other size leaves Index at 0, which the check after the
                         // request rejects.
                         if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == sizeof(int)) {
                           std::memcpy(&r.Index, RTA_DATA(a), sizeof(int));
                         }
                         // Only the presence of RTA_GATEWAY is used; the gateway address itself is
                         // not read.
                         if (a->rta_type == RTA_GATEWAY) r.Gateway = true;
                       }
                       route = r;
                     });
  if (err) return err;
  if (!route || route->Index <= 0) return base::Error::New("netlink: rota sem interface");
  char name[IF_NAMESIZE] = {};
  // If the index no longer maps to a name, Interface stays empty and the route is still returned.
  if (if_indextoname(static_cast<unsigned>(route->Index), name)) route->Interface = name;
  return *route;
}

// Dumps the whole IPv4 neighbour table; the body sets only the family, so entries of every
// interface and state come back.
base::Result<std::vector<Neighbour>> SystemNeighbours() {
  ndmsg body{};
  body.ndm_family = AF_INET;
  std::vector<Neighbour> out;
  base::Error err = NetlinkDump(RTM_GETNEIGH, body, "RTM_GETNEIGH", [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWNEIGH) return;
    const auto* nd = static_cast<const ndmsg*>(NLMSG_DATA(&h));
    if (nd->ndm_family != AF_INET) return;
    Neighbour n;
    n.Index = nd->ndm_ifindex;
    n.State = nd->ndm_state;
    bool dst = false, lladdr = false;
    // Attributes start after the ndmsg header rounded up to netlink alignment; len is what remains
    // of the payload after it, and RTA_OK ends the walk when it runs out.
    int len = static_cast<int>(NLMSG_PAYLOAD(&h, sizeof(ndmsg)));
    auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(nd) +
                                              NLMSG_ALIGN(sizeof(ndmsg)));
    for (; RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == 4) {
        std::memcpy(n.IP.data(), RTA_DATA(a), 4);
        dst = true;
      }
      if (a->rta_type == NDA_LLADDR && RTA_PAYLOAD(a) == 6) {
        std::memcpy(n.MAC.data(), RTA_DATA(a), 6);
        lladdr = true;
      }
    }
    // An entry without both a 4-byte address and a 6-byte link-layer address is dropped, for
    // example one that has no NDA_LLADDR yet.
    if (dst && lladdr) out.push_back(n);
  });
  if (err) return err;
  return out;
}

}  // namespace quillmere::netdiscovery
