#include "netdiscovery/netdiscovery.h"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <set>
#include <string_view>

#include "base/text.h"

namespace quillmere::netdiscovery {
namespace {

// The three name patterns are case-insensitive alternations of literals,
// in RE2 syntax:
//   virtual (left out of Discover: containers, hypervisors, tunnels, VPNs)
//     (?i)(vethernet|veth|docker|vmware|virtualbox|vbox|hyper-v|wsl|\btap\b|
//          \btun\b|ppp|vpn|utun|bluetooth|teredo|isatap|npcap loopback)
//   wireless
//     (?i)(wi-?fi|wlan|wireless|802\.11)
//   not a relay candidate (broadcasts there reach containers or tunnel
//   peers, not computers on a local network)
//     (?i)^(veth|docker|br-|virbr|cni|flannel|calico|weave|tun\d*$|wg\d*$|
//           ppp|utun|teredo|isatap)
// A scan for the literals decides them exactly (vethernet is found as veth),
// without a regular expression engine in the daemon; the tests hold the
// scan to RE2's answers.

// The name as the patterns see it: ASCII letters in lower case, and every
// other byte that is not ASCII as one that no pattern contains and that is
// not a word character. With `foldOntoAscii`, the two characters that RE2's
// case folding also takes for ASCII letters (KELVIN SIGN for k, LONG S for
// s) become those letters; for \b they stay what they are, characters that
// are not ASCII.
std::string Folded(std::string_view name, bool foldOntoAscii) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (foldOntoAscii && name.substr(i, 3) == "\xe2\x84\xaa") {
      out += 'k';
      i += 2;
    } else if (foldOntoAscii && name.substr(i, 2) == "\xc5\xbf") {
      out += 's';
      i += 1;
    } else if (c >= 0x80) {
      out += '\x80';
    } else {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
  return out;
}

bool WordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// `word` somewhere in `s` with a word boundary (\b) on both sides.
bool ContainsWord(std::string_view s, std::string_view word) {
  for (size_t at = s.find(word); at != std::string_view::npos; at = s.find(word, at + 1)) {
    bool before = at == 0 || !WordChar(s[at - 1]);
    size_t end = at + word.size();
    if (before && (end == s.size() || !WordChar(s[end]))) return true;
  }
  return false;
}

// `s` is `prefix` followed by digits only (prefix\d*$ anchored at the start).
bool PrefixThenDigits(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) && std::all_of(s.begin() + static_cast<long>(prefix.size()), s.end(),
                                              [](char c) { return c >= '0' && c <= '9'; });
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
  bool wireless = ContainsAny(Folded(name, true), {"wifi", "wi-fi", "wlan", "wireless", "802.11"});
  return std::string(wireless ? kTypeWireless : kTypeWired);
}

bool isVirtual(const NetInterface& iface) {
  if (iface.Loopback) return true;
  std::string bounded = Folded(iface.Name, false);
  return ContainsAny(Folded(iface.Name, true),
                     {"veth", "docker", "vmware", "virtualbox", "vbox", "hyper-v", "wsl", "ppp",
                      "vpn", "utun", "bluetooth", "teredo", "isatap", "npcap loopback"}) ||
         ContainsWord(bounded, "tap") || ContainsWord(bounded, "tun");
}

bool isRelayExcluded(std::string_view name) {
  std::string f = Folded(name, true);
  for (std::string_view prefix : {"veth", "docker", "br-", "virbr", "cni", "flannel", "calico",
                                  "weave", "ppp", "utun", "teredo", "isatap"}) {
    if (f.starts_with(prefix)) return true;
  }
  return PrefixThenDigits(f, "tun") || PrefixThenDigits(f, "wg");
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
                                                                 const AddrLister& addrs,
                                                                 const InterfaceFilter& excluded) {
  auto listed = interfaces();
  if (!listed.ok()) return listed.error();
  AddrLister lister = OrSystem(addrs);
  std::vector<std::string> subnets;
  for (const NetInterface& ni : *listed) {
    if (subnets.size() >= kMaxRelaySubnets) break;
    if (ni.Loopback || ni.PointToPoint || !ni.Up || isRelayExcluded(ni.Name)) continue;
    if (excluded && excluded(ni.Name)) continue;
    std::string subnet = ipv4Subnet(ni, lister).subnet;
    if (subnet.empty() || std::find(subnets.begin(), subnets.end(), subnet) != subnets.end()) {
      continue;
    }
    subnets.push_back(std::move(subnet));
  }
  return subnets;
}

base::Result<std::vector<std::string>> SystemRelaySubnets(const InterfaceFilter& excluded) {
  return relayCandidateSubnetsFrom(SystemInterfaces, SystemInterfaceAddrs, excluded);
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
