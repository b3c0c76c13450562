// The system's interfaces and addresses, from getifaddrs(3).
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "netdiscovery/netdiscovery.h"

namespace quillmere::netdiscovery {
namespace {

struct IfaddrsFree {
  void operator()(ifaddrs* p) const { freeifaddrs(p); }
};
using IfaddrsPtr = std::unique_ptr<ifaddrs, IfaddrsFree>;

base::Result<IfaddrsPtr> List() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) {
    char buf[128];
    return base::Error::New(std::string("getifaddrs: ") + strerror_r(errno, buf, sizeof buf));
  }
  return IfaddrsPtr(head);
}

int Mtu(int sock, const std::string& name) {
  if (sock < 0 || name.size() >= IFNAMSIZ) return 0;
  ifreq req{};
  std::memcpy(req.ifr_name, name.c_str(), name.size());
  return ioctl(sock, SIOCGIFMTU, &req) == 0 ? req.ifr_mtu : 0;
}

// Addresses are reported under their label ("eth0:1" for an alias); device
// names never contain ':', so the part before it names the device.
std::string_view DeviceOf(const char* label) {
  std::string_view s(label);
  return s.substr(0, s.find(':'));
}

}  // namespace

base::Result<std::vector<NetInterface>> SystemInterfaces() {
  auto list = List();
  if (!list.ok()) return list.error();
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::vector<NetInterface> out;
  for (ifaddrs* a = list->get(); a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    NetInterface ni;
    ni.Index = ll->sll_ifindex;
    ni.Name = a->ifa_name;
    ni.MTU = Mtu(sock, ni.Name);
    // An all-zero hardware address (loopback, tunnels) means none.
    size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    if (std::any_of(ll->sll_addr, ll->sll_addr + len, [](uint8_t b) { return b != 0; })) {
      ni.HardwareAddr.assign(ll->sll_addr, ll->sll_addr + len);
    }
    ni.Up = a->ifa_flags & IFF_UP;
    ni.Loopback = a->ifa_flags & IFF_LOOPBACK;
    ni.PointToPoint = a->ifa_flags & IFF_POINTOPOINT;
    out.push_back(std::move(ni));
  }
  if (sock >= 0) close(sock);
  std::stable_sort(out.begin(), out.end(),
                   [](const NetInterface& a, const NetInterface& b) { return a.Index < b.Index; });
  return out;
}

base::Result<std::vector<IPNet>> SystemInterfaceAddrs(const NetInterface& iface) {
  auto list = List();
  if (!list.ok()) return list.error();
  std::vector<IPNet> out;
  for (ifaddrs* a = list->get(); a; a = a->ifa_next) {
    if (!a->ifa_addr || DeviceOf(a->ifa_name) != iface.Name) continue;
    IPNet n;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&ip->sin_addr);
      n.IP.assign(b, b + 4);
      if (a->ifa_netmask) {
        const auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
        const auto* mb = reinterpret_cast<const uint8_t*>(&m->sin_addr);
        n.Mask.assign(mb, mb + 4);
      }
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* ip = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      n.IP.assign(ip->sin6_addr.s6_addr, ip->sin6_addr.s6_addr + 16);
      if (a->ifa_netmask) {
        const auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
        n.Mask.assign(m->sin6_addr.s6_addr, m->sin6_addr.s6_addr + 16);
      }
    } else {
      continue;
    }
    out.push_back(std::move(n));
  }
  return out;
}

}  // namespace quillmere::netdiscovery
