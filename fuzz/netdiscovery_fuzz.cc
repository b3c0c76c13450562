// Interface names, hardware addresses and address/mask pairs as the kernel
// reports them, through discovery and the relay-subnet choice. The lists
// come from the input, never from the system. The name checks must give
// what the patterns, written for RE2, give.
#include <re2/re2.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "check.h"
#include "input.h"
#include "netdiscovery/netdiscovery.h"
#include "wol/wol.h"

using namespace quillmere;
using netdiscovery::IPNet;
using netdiscovery::NetInterface;

namespace {

void CheckNamePatterns(const std::string& name) {
  static const RE2 isVirtual(
      R"((?i)(vethernet|veth|docker|vmware|virtualbox|vbox|hyper-v|wsl|\btap\b|\btun\b|ppp|vpn|utun|bluetooth|teredo|isatap|npcap loopback))");
  static const RE2 isWireless(R"((?i)(wi-?fi|wlan|wireless|802\.11))");
  static const RE2 isRelayExcluded(
      R"((?i)^(veth|docker|br-|virbr|cni|flannel|calico|weave|tun\d*$|wg\d*$|ppp|utun|teredo|isatap))");
  NetInterface ni;
  ni.Name = name;
  FUZZ_CHECK(netdiscovery::isVirtual(ni) == RE2::PartialMatch(name, isVirtual));
  FUZZ_CHECK((netdiscovery::interfaceType(name) == netdiscovery::kTypeWireless) ==
             RE2::PartialMatch(name, isWireless));
  FUZZ_CHECK(netdiscovery::isRelayExcluded(name) == RE2::PartialMatch(name, isRelayExcluded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Per interface: its name (a line), a byte of flags (1 up, 2 loopback,
  // 4 point-to-point; bits 3-6 the hardware address length), the hardware
  // address, a byte with the address count (low 2 bits), and per address
  // a byte (bit 0: 16-byte IP; bits 1-4: mask length), the IP and the mask.
  fuzz::Input in(data, size);
  std::vector<NetInterface> ifaces;
  std::map<int, std::vector<IPNet>> addrs;
  auto bytes = [&](size_t n) {
    std::string b = in.Bytes(n);
    return std::vector<uint8_t>(b.begin(), b.end());
  };
  while (!in.empty() && ifaces.size() < 24) {
    NetInterface ni;
    ni.Index = static_cast<int>(ifaces.size()) + 1;
    ni.Name = in.Line();
    CheckNamePatterns(ni.Name);
    uint8_t flags = in.Byte();
    ni.Up = flags & 1;
    ni.Loopback = flags & 2;
    ni.PointToPoint = flags & 4;
    ni.HardwareAddr = bytes((flags >> 3) & 0xf);
    size_t n = in.Byte() & 3;
    for (size_t i = 0; i < n; ++i) {
      uint8_t shape = in.Byte();
      IPNet a;
      a.IP = bytes(shape & 1 ? 16 : 4);
      a.Mask = bytes((shape >> 1) & 0xf);
      addrs[ni.Index].push_back(std::move(a));
    }
    ifaces.push_back(std::move(ni));
  }
  auto lister = [&]() -> base::Result<std::vector<NetInterface>> { return ifaces; };
  auto addrLister = [&](const NetInterface& ni) -> base::Result<std::vector<IPNet>> {
    return addrs[ni.Index];
  };

  auto found = netdiscovery::FromInterfacesWithAddrs(lister, addrLister);
  FUZZ_CHECK(found.ok());
  FUZZ_CHECK(found->size() <= netdiscovery::kMaxInterfaces);
  std::set<std::string> macs;
  for (const auto& i : *found) {
    FUZZ_CHECK(macs.insert(i.MAC).second);
    FUZZ_CHECK(wol::MagicPacket(i.MAC).ok());
    FUZZ_CHECK(i.MAC == netdiscovery::normalizeMAC(i.MAC));
    FUZZ_CHECK(!i.Label.empty());
    if (!i.CIDR.empty()) FUZZ_CHECK(wol::BroadcastAddr(i.CIDR).ok());
    base::JsonWriter w;
    netdiscovery::WriteInterface(w, i);
    FUZZ_CHECK(base::ParseJson(w.Take()).ok());
  }
  for (const auto& s : netdiscovery::SubnetsOf(*found)) FUZZ_CHECK(wol::BroadcastAddr(s).ok());

  auto relay = netdiscovery::relayCandidateSubnetsFrom(lister, addrLister);
  FUZZ_CHECK(relay.ok());
  FUZZ_CHECK(relay->size() <= netdiscovery::kMaxRelaySubnets);
  FUZZ_CHECK(std::set<std::string>(relay->begin(), relay->end()).size() == relay->size());
  for (const auto& s : *relay) FUZZ_CHECK(wol::BroadcastAddr(s).ok());
  return 0;
}
