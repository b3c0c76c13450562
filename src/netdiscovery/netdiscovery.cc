#include "netdiscovery/netdiscovery.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "base/text.h"

namespace quillmere::netdiscovery {
namespace {

// Links that exist for containers, hypervisors, tunnels and VPNs: nobody
// wakes them, so Discover leaves them out.
const RE2& VirtualPattern() {
  static const RE2 re(
      R"((?i)(vethernet|veth|docker|vmware|virtualbox|vbox|hyper-v|wsl|\btap\b|\btun\b|ppp|vpn|utun|bluetooth|teredo|isatap|npcap loopback))");
  return re;
}

const RE2& WirelessPattern() {
  static const RE2 re(R"((?i)(wi-?fi|wlan|wireless|802\.11))");
  return re;
}

// Broadcasting into these would reach containers or tunnel peers, not
// computers on a local network.
const RE2& RelayExclusionPattern() {
  static const RE2 re(
      R"((?i)^(veth|docker|br-|virbr|cni|flannel|calico|weave|tun\d*$|wg\d*$|ppp|utun|teredo|isatap))");
  return re;
}

std::string Dotted(const uint8_t* b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// The IPv4 address of a 4-byte or IPv4-mapped 16-byte address.
const uint8_t* To4(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return ip.data();
  if (ip.size() != 16) return nullptr;
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return nullptr;
  }
  if (ip[10] != 0xff || ip[11] != 0xff) return nullptr;
  return ip.data() + 12;
}

// Number of leading one bits of a 4-byte mask, or -1 when it is not 4 bytes
// or not a contiguous run of ones.
int PrefixLength(const std::vector<uint8_t>& mask) {
  if (mask.size() != 4) return -1;
  uint32_t m = uint32_t{mask[0]} << 24 | uint32_t{mask[1]} << 16 | uint32_t{mask[2]} << 8 | mask[3];
  int ones = 0;
  while (ones < 32 && (m & (0x80000000u >> ones))) ++ones;
  uint32_t canonical = ones == 0 ? 0 : ~uint32_t{0} << (32 - ones);
  return m == canonical ? ones : -1;
}

std::string HardwareText(const std::vector<uint8_t>& hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", hw[i]);
  }
  return out;
}

AddrLister OrSystem(const AddrLister& addrs) {
  return addrs ? addrs : AddrLister(SystemInterfaceAddrs);
}

}  // namespace

std::string normalizeMAC(std::string_view mac) {
  std::string s(base::TrimSpace(mac));
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (s.empty() || s == "00:00:00:00:00:00") return "";
  if (s.size() != 17) return "";
  for (size_t i = 0; i < s.size(); ++i) {
    if (i % 3 == 2 ? s[i] != ':' : s[i] == ':') return "";
  }
  return s;
}

std::string interfaceType(std::string_view name) {
  return std::string(RE2::PartialMatch(name, WirelessPattern()) ? kTypeWireless : kTypeWired);
}

bool isVirtual(const NetInterface& iface) {
  return iface.Loopback || RE2::PartialMatch(iface.Name, VirtualPattern());
}

bool isRelayExcluded(std::string_view name) {
  return RE2::PartialMatch(name, RelayExclusionPattern());
}

AddressAndSubnet ipv4Subnet(const NetInterface& iface, const AddrLister& addrs) {
  auto list = OrSystem(addrs)(iface);
  if (!list.ok()) return {};
  for (const IPNet& a : *list) {
    if (a.Mask.empty()) continue;
    const uint8_t* ip = To4(a.IP);
    if (!ip) continue;
    if (ip[0] == 127 || (ip[0] == 169 && ip[1] == 254)) continue;
    int ones = PrefixLength(a.Mask);
    if (ones < 0) continue;
    uint8_t net[4];
    for (int i = 0; i < 4; ++i) net[i] = ip[i] & a.Mask[i];
    return {Dotted(ip), fmt::format("{}/{}", Dotted(net), ones)};
  }
  return {};
}

base::Result<std::vector<Interface>> FromInterfacesWithAddrs(const InterfaceLister& interfaces,
                                                             const AddrLister& addrs) {
  auto listed = interfaces();
  if (!listed.ok()) return listed.error();
  AddrLister lister = OrSystem(addrs);
  std::vector<Interface> up, down;
  std::set<std::string> seen;
  for (const NetInterface& ni : *listed) {
    if (isVirtual(ni)) continue;
    std::string mac = normalizeMAC(HardwareText(ni.HardwareAddr));
    if (mac.empty() || !seen.insert(mac).second) continue;
    Interface out;
    out.Label = std::string(base::TrimSpace(ni.Name));
    if (out.Label.empty()) out.Label = "Network";
    out.MAC = mac;
    out.Type = interfaceType(ni.Name);
    out.State = std::string(ni.Up ? kStateUp : kStateDown);
    auto [address, subnet] = ipv4Subnet(ni, lister);
    out.IPv4 = std::move(address);
    out.CIDR = std::move(subnet);
    (ni.Up ? up : down).push_back(std::move(out));
  }
  std::vector<Interface> result = up.empty() ? std::move(down) : std::move(up);
  std::stable_sort(result.begin(), result.end(), [](const Interface& a, const Interface& b) {
    return a.Type == kTypeWired && b.Type != kTypeWired;
  });
  if (result.size() > kMaxInterfaces) result.resize(kMaxInterfaces);
  return result;
}

base::Result<std::vector<Interface>> Discover() {
  return FromInterfacesWithAddrs(SystemInterfaces, SystemInterfaceAddrs);
}

base::Result<std::vector<std::string>> relayCandidateSubnetsFrom(const InterfaceLister& interfaces,
                                                                 const AddrLister& addrs) {
  auto listed = interfaces();
  if (!listed.ok()) return listed.error();
  AddrLister lister = OrSystem(addrs);
  std::vector<std::string> subnets;
  for (const NetInterface& ni : *listed) {
    if (subnets.size() >= kMaxRelaySubnets) break;
    if (ni.Loopback || ni.PointToPoint || !ni.Up || isRelayExcluded(ni.Name)) continue;
    std::string subnet = ipv4Subnet(ni, lister).subnet;
    if (subnet.empty() || std::find(subnets.begin(), subnets.end(), subnet) != subnets.end()) {
      continue;
    }
    subnets.push_back(std::move(subnet));
  }
  return subnets;
}

base::Result<std::vector<std::string>> SystemRelaySubnets() {
  return relayCandidateSubnetsFrom(SystemInterfaces, SystemInterfaceAddrs);
}

std::vector<std::string> SubnetsOf(const std::vector<Interface>& ifaces) {
  std::vector<std::string> out;
  for (const Interface& i : ifaces) {
    if (!i.CIDR.empty() && std::find(out.begin(), out.end(), i.CIDR) == out.end()) {
      out.push_back(i.CIDR);
    }
  }
  return out;
}

void WriteInterface(base::JsonWriter& w, const Interface& iface) {
  w.BeginObject()
      .Field("label", iface.Label)
      .Field("mac", iface.MAC)
      .Field("type", iface.Type)
      .Field("state", iface.State)
      .FieldOmitEmpty("ipv4", iface.IPv4)
      .FieldOmitEmpty("cidr", iface.CIDR)
      .EndObject();
}

}  // namespace quillmere::netdiscovery
