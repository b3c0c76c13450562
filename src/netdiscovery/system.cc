// The system's interfaces, from getifaddrs(3), and their addresses, from the
// kernel's routing socket.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>

#include "base/unique_fd.h"
#include "netdiscovery/netdiscovery.h"
#include "netdiscovery/netlink.h"

namespace quillmere::netdiscovery {
namespace {

// Defaults to errno, so it must be called right after the failing call, before anything else can
// change errno.
base::Error Failure(std::string_view what, int err = errno) {
  char buf[128];
  return base::Error::New(std::string(what) + ": " + strerror_r(err, buf, sizeof buf));
}

// Frees the whole getifaddrs list through its head when the owning pointer goes.
struct IfaddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsFree>;

base::Result<IfaddrsPtr> List() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return Failure("getifaddrs");
  return IfaddrsPtr(head);
}

int Mtu(int sock, const std::string& name) {
  // A name of IFNAMSIZ bytes or more cannot fit ifr_name with its terminator. A missing socket or
  // a failed ioctl gives an MTU of 0 rather than an error.
  if (sock < 0 || name.size() >= IFNAMSIZ) return 0;
  ifreq req{};
  std::memcpy(req.ifr_name, name.c_str(), name.size());
  return ioctl(sock, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
}

}  // namespace

// Only AF_PACKET entries of the getifaddrs list become interfaces. IP address entries are skipped,
// so the addresses an interface has do not add entries for it.
base::Result<std::vector<NetInterface>> SystemInterfaces() {
  auto list = List();
  if (!list.ok()) return list.error();
  // A socket that fails to open is not an error here; Mtu then gives 0 for every interface.
  base::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<NetInterface> out;
  for (ifaddrs* a = list->get(); a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    NetInterface ni;
    ni.Index = ll->sll_ifindex;
    ni.Name = a->ifa_name;
    ni.MTU = Mtu(sock.get(), ni.Name);
    // An all-zero hardware address (loopback, tunnels) means none.
    size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    // len is capped at the 8 bytes of sll_addr, so a larger sll_halen cannot read past the array;
    // a 6-byte Ethernet address is copied as 6 bytes.
    if (std::any_of(ll->sll_addr, ll->sll_addr + len, [](uint8_t b) { return b != 0; })) {
      ni.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
    }
    ni.Up = a->ifa_flags & IFF_UP;
    ni.Loopback = a->ifa_flags & IFF_LOOPBACK;
    ni.PointToPoint = a->ifa_flags & IFF_POINTOPOINT;
    out.push_back(std::move(ni));
  }
  // Sorted by index to give the documented order; stable keeps list order for equal indexes.
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.Index < b.Index; });
  return out;
}

// Dumps every address of every interface in both families (AF_UNSPEC) and keeps those whose index
// matches iface, so each call costs one full dump.
base::Result<std::vector<IPNet>> SystemInterfaceAddrs(const NetInterface& iface) {
  ifaddrmsg body{};
  body.ifa_family = AF_UNSPEC;
  std::vector<IPNet> out;
  base::Error err = NetlinkDump(RTM_GETADDR, body, "RTM_GETADDR", [&](const nlmsghdr& h) {
    if (h.nlmsg_type != RTM_NEWADDR) return;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(&h));
    // By index: an address's label ("eth0:1", "eth0-vip") need not be its
    // device's name.
    if (static_cast<int>(ifa->ifa_index) != iface.Index) return;
    // Only IPv4 and IPv6 are kept. width is both the address size and the attribute payload size
    // required below.
    size_t width = ifa->ifa_family == AF_INET ? 4 : ifa->ifa_family == AF_INET6 ? 16 : 0;
    if (width == 0) return;
    const uint8_t *local = nullptr, *address = nullptr;
    int attrLen = static_cast<int>(IFA_PAYLOAD(&h));
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, attrLen); a = RTA_NEXT(a, attrLen)) {
      // An attribute whose payload is not exactly one address of this family is ignored.
      if (RTA_PAYLOAD(a) != width) continue;
      if (a->rta_type == IFA_LOCAL) local = static_cast<const uint8_t*>(RTA_DATA(a));
      if (a->rta_type == IFA_ADDRESS) address = static_cast<const uint8_t*>(RTA_DATA(a));
    }
    // On a point-to-point link IFA_ADDRESS is the peer; IFA_LOCAL is ours.
    const uint8_t* ip = local ? local : address;
    if (!ip) return;
    IPNet net;
    net.IP.assign(ip, ip + width);
    net.Mask.assign(width, 0);
    // Sets the first prefixlen bits, most significant first, capped at the address width; prefix
    // 20 on IPv4 gives ff.ff.f0.00.
    for (size_t bit = 0; bit < std::min<size_t>(ifa->ifa_prefixlen, width * 8); ++bit) {
      net.Mask[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
    }
    out.push_back(std::move(net));
  });
  if (err) return err;
  return out;
}

}  // namespace quillmere::netdiscovery
