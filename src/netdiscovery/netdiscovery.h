// What this computer's network interfaces look like: the physical ones a
// user may want to wake (Discover), and the IPv4 subnets on which this agent
// can broadcast magic packets for other computers (relay candidates).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace quillmere::netdiscovery {

// An interface as the operating system reports it.
struct NetInterface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;  // empty when the interface has none
  bool Up = false;                    // administratively up (IFF_UP)
  bool Loopback = false;
  bool PointToPoint = false;
};

// One address of an interface. IP is 4 or 16 bytes; Mask is empty for an
// address that is not a network address.
struct IPNet {
  std::vector<uint8_t> IP;
  std::vector<uint8_t> Mask;
};

using InterfaceLister = std::function<base::Result<std::vector<NetInterface>>()>;
using AddrLister = std::function<base::Result<std::vector<IPNet>>(const NetInterface&)>;

// The system's interfaces in index order, and an interface's addresses.
base::Result<std::vector<NetInterface>> SystemInterfaces();
base::Result<std::vector<IPNet>> SystemInterfaceAddrs(const NetInterface& iface);

inline constexpr std::string_view kTypeWired = "wired";
inline constexpr std::string_view kTypeWireless = "wireless";
inline constexpr std::string_view kStateUp = "up";
inline constexpr std::string_view kStateDown = "down";

// One discovered physical interface.
struct Interface {
  std::string Label;  // trimmed name, or "Network"
  std::string MAC;    // upper case, six colon-separated pairs
  std::string Type;   // "wired" or "wireless"
  std::string State;  // "up" or "down"
  std::string IPv4;   // first usable IPv4 address; may be empty
  std::string CIDR;   // its subnet, "a.b.c.d/n"; may be empty
};

// {"label","mac","type","state","ipv4"?,"cidr"?}
void WriteInterface(base::JsonWriter& w, const Interface& iface);

constexpr size_t kMaxInterfaces = 8;
constexpr size_t kMaxRelaySubnets = 8;

// Up to 8 physical interfaces with distinct MACs: the up ones if there are
// any, else the down ones; wired first. Fails only when the interfaces
// cannot be listed.
base::Result<std::vector<Interface>> Discover();
// Discover over the given listers; a null address lister means the system's.
base::Result<std::vector<Interface>> FromInterfacesWithAddrs(const InterfaceLister& interfaces,
                                                             const AddrLister& addrs = nullptr);

// Whether the administrator keeps wake packets off an interface of this name.
using InterfaceFilter = std::function<bool(std::string_view name)>;

// Up to 8 distinct IPv4 subnets ("a.b.c.d/n") of interfaces that are up,
// neither loopback nor point-to-point, not named like container, tunnel or
// VPN links, and not `excluded`. Fails only when the interfaces cannot be
// listed.
base::Result<std::vector<std::string>> relayCandidateSubnetsFrom(
    const InterfaceLister& interfaces, const AddrLister& addrs = nullptr,
    const InterfaceFilter& excluded = nullptr);
// relayCandidateSubnetsFrom over the system's interfaces and addresses.
base::Result<std::vector<std::string>> SystemRelaySubnets(
    const InterfaceFilter& excluded = nullptr);

// The non-empty CIDR values of `ifaces`, in order, without repeats.
std::vector<std::string> SubnetsOf(const std::vector<Interface>& ifaces);

// Building blocks, exposed for tests.
std::string normalizeMAC(std::string_view mac);
std::string interfaceType(std::string_view name);
bool isVirtual(const NetInterface& iface);
bool isRelayExcluded(std::string_view name);
struct AddressAndSubnet {
  std::string address;  // dotted IPv4, or empty
  std::string subnet;   // "a.b.c.d/n", or empty
};
AddressAndSubnet ipv4Subnet(const NetInterface& iface, const AddrLister& addrs);

}  // namespace quillmere::netdiscovery
