/*
 * Unit tests for the netdiscovery name patterns, MAC normalisation, IPv4 subnet choice, interface
 * discovery, relay subnet selection and JSON output. All of them are fed by in-memory listers in
 * place of the system. Helpers build NetInterface values and IPNet address/mask pairs. Fake holds
 * interfaces and per-name addresses and hands out an InterfaceLister and AddrLister that read it
 * at each call, so a test can edit it between calls. The name checks are also compared with RE2
 * forms of the same regular expressions over many generated names, which makes RE2 the reference
 * for every classification.
 */
#include "netdiscovery/netdiscovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <map>

#include "support/ok.h"

namespace quillmere::netdiscovery {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Only the name and loopback flag are set; every other field keeps its default, so the interface
// is not up and has no MAC unless the caller sets them.
NetInterface Named(std::string name, bool loopback = false) {
  NetInterface ni;
  ni.Name = std::move(name);
  ni.Loopback = loopback;
  return ni;
}

// The wireless check looks for a literal such as wlan or wifi anywhere in the name, ignoring case.
// "wlp2s0" has none, so it is wired, and "802x11" is wired because 802.11 needs a real dot.
TEST(Patterns, InterfaceType) {
  std::map<std::string, std::string> cases = {
      {"wlp2s0", "wired"},     {"eth0", "wired"},      {"wlan0", "wireless"},
      {"Wi-Fi", "wireless"},   {"WIFI 2", "wireless"}, {"Wireless Network Connection", "wireless"},
      {"802.11n", "wireless"}, {"802x11", "wired"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(interfaceType(name), want) << name;
}

TEST(Patterns, VirtualInterfaces) {
  std::map<std::string, bool> cases = {
      {"docker0", true},
      {"veth1a2b", true},
      {"vEthernet (WSL)", true},
      {"VMware Network", true},
      {"vboxnet0", true},
      {"tap", true},
      {"my tun link", true},
      {"ppp0", true},
      {"Npcap Loopback Adapter", true},
      // \b is an ASCII word boundary: a digit after tap/tun is part of the word.
      {"tap0", false},
      {"tun0", false},
      {"laptop", false},
      {"eth0", false},
      {"enp3s0", false},
      {"wlan0", false},
  };
  for (const auto& [name, want] : cases) {
    EXPECT_EQ(isVirtual(Named(name)), want) << name;
  }
  // The loopback flag alone makes an interface virtual, since "lo" matches no virtual pattern.
  EXPECT_TRUE(isVirtual(Named("lo", true)));
}

// Exclusion works on the start of the name, so "mytun0" is kept though it contains tun0, and br0
// is kept because only the "br-" prefix is excluded. tun and wg count only when followed by
// nothing but digits, so "tun0a", "wg0x" and "tunnel0" stay while "TUN" and "wg" go.
TEST(Patterns, RelayExclusion) {
  std::map<std::string, bool> cases = {
      {"docker0", true},  {"Docker0", true}, {"br-1f2e3d", true}, {"veth9", true},
      {"virbr0", true},   {"cni0", true},    {"flannel.1", true}, {"calico12", true},
      {"weave", true},    {"tun0", true},    {"TUN", true},       {"wg0", true},
      {"wg", true},       {"ppp0", true},    {"utun3", true},     {"teredo", true},
      {"isatap.x", true}, {"br0", false},    {"tunnel0", false},  {"tun0a", false},
      {"wg0x", false},    {"mytun0", false}, {"eth0", false},     {"enp3s0", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(isRelayExcluded(name), want) << name;
}

// The patterns as written for RE2, which the name checks must agree with.
const RE2 kVirtual(
    R"((?i)(vethernet|veth|docker|vmware|virtualbox|vbox|hyper-v|wsl|\btap\b|\btun\b|ppp|vpn|utun|bluetooth|teredo|isatap|npcap loopback))");
const RE2 kWireless(R"((?i)(wi-?fi|wlan|wireless|802\.11))");
// Only this pattern is anchored with ^, and its tun and wg branches also with $, so a name is
// excluded by its prefix; the other two patterns match anywhere in the name.
const RE2 kRelayExcluded(
    R"((?i)^(veth|docker|br-|virbr|cni|flannel|calico|weave|tun\d*$|wg\d*$|ppp|utun|teredo|isatap))");

TEST(Patterns, AgreeWithRe2) {
  // Every literal of the patterns, cut short and grown, with neighbours of
  // each kind: word characters, separators, other scripts, bytes that are
  // not UTF-8, and the two characters whose case folds onto ASCII letters.
  const std::vector<std::string> words = {"vethernet",
                                          "veth",
                                          "docker",
                                          "vmware",
                                          "virtualbox",
                                          "vbox",
                                          "hyper-v",
                                          "wsl",
                                          "tap",
                                          "tun",
                                          "ppp",
                                          "vpn",
                                          "utun",
                                          "bluetooth",
                                          "teredo",
                                          "isatap",
                                          "npcap loopback",
                                          "wifi",
                                          "wi-fi",
                                          "wlan",
                                          "wireless",
                                          "802.11",
                                          "802x11",
                                          "br-",
                                          "virbr",
                                          "cni",
                                          "flannel",
                                          "calico",
                                          "weave",
                                          "wg",
                                          "eth",
                                          "lo"};
  // Digits and underscore are word characters while space, dash and dot are not, so each literal
  // is tried both inside a longer word and standing alone; "TAP" puts one literal against another.
  const std::vector<std::string> around = {
      "",     "0",        "12",           "_",       " ", "-", ".", "x", "TAP", "\xc3\xa9",
      "\xff", "\xd9\xa3", "\xe2\x84\xaa", "\xc5\xbf"};
  std::vector<std::string> names;
  // 32 words, four forms each and every pair of the 14 neighbours give 32 × 4 × 14 × 14 = 25088
  // names before the folded ones are added.
  for (const std::string& w : words) {
    std::string upper = w;
    // The cast to unsigned char keeps bytes of 0x80 and above from reaching std::toupper as
    // negative values, which it does not accept.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The forms are the word as written, upper-cased, without its last byte and without its first;
    // for "lo" the cut forms are "l" and "o".
    for (const std::string& form : {w, upper, w.substr(0, w.size() - 1), w.substr(1)}) {
      for (const std::string& before : around) {
        for (const std::string& after : around) names.push_back(before + form + after);
      }
    }
  }
  // Folded letters inside the literals.
  for (std::string n : {"doc\xe2\x84\xaa"
                        "er0",
                        "i\xc5\xbf"
                        "atap",
                        "wirele\xc5\xbf\xc5\xbf", "npcap loopbac\xe2\x84\xaa",
                        "DOC\xe2\x84\xaa"
                        "ER",
                        "\xc4\xb1satap"}) {
    // Some literals are split where a hex escape is followed by a letter, because a \x escape
    // would otherwise take following hex digits such as e into the same byte.
    names.push_back(n);
  }
  // For every name, each check must give exactly what PartialMatch gives on the matching pattern.
  for (const std::string& name : names) {
    EXPECT_EQ(isVirtual(Named(name)), RE2::PartialMatch(name, kVirtual)) << name;
    // Only the wireless result is compared, as kWireless decides nothing else.
    EXPECT_EQ(interfaceType(name) == kTypeWireless, RE2::PartialMatch(name, kWireless)) << name;
    EXPECT_EQ(isRelayExcluded(name), RE2::PartialMatch(name, kRelayExcluded)) << name;
  }
}

// Input is trimmed and upper-cased. The result is empty unless there are exactly six
// colon-separated two-character parts, and the all-zero address also yields empty.
TEST(NormalizeMAC, UpperCaseSixPairsOrNothing) {
  std::map<std::string, std::string> cases = {
      {" aa:bb:cc:dd:ee:0f\n", "AA:BB:CC:DD:EE:0F"},
      {"00:00:00:00:00:00", ""},
      {"", ""},
      {"aa:bb:cc:dd:ee", ""},
      {"aa:bb:cc:dd:ee:ff:00:11", ""},
      {"aa-bb-cc-dd-ee-ff", ""},
      {"a:bbb:cc:dd:ee:ff", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeMAC(in), want) << in;
}

// An empty mask stands for a bare address that has no network.
IPNet V4(std::vector<uint8_t> ip, std::vector<uint8_t> mask) {
  return {std::move(ip), std::move(mask)};
}

// The IPv4-mapped IPv6 form ::ffff:a.b.c.d: ten zero bytes, two 0xff bytes, then the four IPv4
// bytes.
std::vector<uint8_t> Mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// The addresses are captured by copy, so the lister returns the same list for any interface, even
// after the caller's vector is gone.
AddrLister Fixed(std::vector<IPNet> addrs) {
  return [addrs](const NetInterface&) -> base::Result<std::vector<IPNet>> { return addrs; };
}

TEST(IPv4Subnet, FirstUsableAddressWins) {
  const std::vector<uint8_t> v24 = {255, 255, 255, 0};
  std::vector<IPNet> addrs = {
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, std::vector<uint8_t>(16, 0xff)},
      V4({127, 0, 0, 1}, {255, 0, 0, 0}),
      V4({169, 254, 3, 4}, {255, 255, 0, 0}),
      V4({10, 0, 0, 5}, {255, 0, 255, 0}),                    // not contiguous
      V4({10, 0, 0, 6}, {}),                                  // a bare address, not a network
      {Mapped(10, 0, 0, 7), std::vector<uint8_t>(16, 0xff)},  // mask of the wrong size
      V4({192, 168, 1, 20}, v24),
      V4({192, 168, 2, 20}, v24),
  };
  auto got = ipv4Subnet(Named("eth0"), Fixed(addrs));
  EXPECT_EQ(got.address, "192.168.1.20");
  EXPECT_EQ(got.subnet, "192.168.1.0/24");

  got = ipv4Subnet(NetInterface{}, Fixed({{Mapped(172, 16, 9, 9), {255, 255, 240, 0}}}));
  EXPECT_EQ(got.address, "172.16.9.9");
  EXPECT_EQ(got.subnet, "172.16.0.0/20");

  // When the only address is link-local, both fields stay empty; there is no fallback to it.
  got = ipv4Subnet(NetInterface{}, Fixed({V4({169, 254, 3, 4}, {255, 255, 0, 0})}));
  EXPECT_EQ(got.address, "");
  EXPECT_EQ(got.subnet, "");

  // A failing address lister gives an empty subnet, not an error.
  got = ipv4Subnet(NetInterface{}, [](const NetInterface&) -> base::Result<std::vector<IPNet>> {
    return base::Error::New("boom");
  });
  EXPECT_EQ(got.subnet, "");
}

// Interfaces are described by name, MAC bytes, up flag and IPv4 address;
// every address here is a /24.
struct Fake {
  std::vector<NetInterface> ifaces;
  std::map<std::string, std::vector<IPNet>> addrs;
  // Checked before addrs, so a name listed here fails even if it has addresses.
  std::set<std::string> addrFailures;

  // Index counts from 1 in the order added, and every address gets a /24 mask; without ip the
  // interface has no addresses.
  void Add(std::string name, std::vector<uint8_t> mac, bool up, std::vector<uint8_t> ip = {}) {
    NetInterface ni = Named(name);
    ni.Index = static_cast<int>(ifaces.size() + 1);
    ni.MTU = 1500;
    ni.HardwareAddr = std::move(mac);
    ni.Up = up;
    ifaces.push_back(ni);
    if (!ip.empty()) addrs[name].push_back(V4(std::move(ip), {255, 255, 255, 0}));
  }
  // Both listers capture this, so the Fake must outlive them. They read the fields at each call,
  // so later edits are seen.
  InterfaceLister interfaces() {
    return [this]() -> base::Result<std::vector<NetInterface>> { return ifaces; };
  }
  AddrLister lister() {
    return [this](const NetInterface& ni) -> base::Result<std::vector<IPNet>> {
      if (addrFailures.count(ni.Name)) return base::Error::New("no addresses");
      // operator[] inserts an empty list for an unknown name, so such an interface answers an
      // empty list, not an error.
      return addrs[ni.Name];
    };
  }
};

// Only the last byte differs, which is enough to give each interface a distinct MAC.
std::vector<uint8_t> Mac(uint8_t last) { return {0x52, 0x54, 0, 0, 0, last}; }

std::vector<std::string> Labels(const std::vector<Interface>& v) {
  std::vector<std::string> out;
  for (const Interface& i : v) out.push_back(i.Label);
  return out;
}

TEST(FromInterfacesWithAddrs, ListsPhysicalInterfacesWithDistinctMACs) {
  Fake f;
  f.Add("lo", {}, true, {127, 0, 0, 1});
  f.ifaces.back().Loopback = true;
  f.Add("wlan0", Mac(1), true, {192, 168, 1, 20});
  f.Add("docker0", Mac(2), true, {172, 17, 0, 1});
  f.Add(" enp3s0 ", Mac(3), true, {10, 0, 0, 7});
  f.Add("enp3s0.10", Mac(3), true, {10, 0, 10, 7});  // same MAC as enp3s0
  f.Add("\t", Mac(4), true);
  f.Add("ib0", {1, 2, 3, 4, 5, 6, 7, 8}, true);  // not a 6-byte address
  f.Add("nomac", {}, true);
  f.Add("eth9", Mac(9), false, {10, 9, 9, 9});  // down, and up ones exist
  auto got = FromInterfacesWithAddrs(f.interfaces(), f.lister());
  ASSERT_OK(got);
  // The result drops lo as loopback, docker0 by name, ib0 for its 8-byte address, nomac, enp3s0.10
  // for repeating enp3s0's MAC, and eth9 as down while others are up. Names are trimmed, the
  // whitespace-only one becomes "Network", and wired entries come before wireless.
  EXPECT_THAT(Labels(*got), ElementsAre("enp3s0", "Network", "wlan0"));
  const Interface& wired = (*got)[0];
  EXPECT_EQ(wired.MAC, "52:54:00:00:00:03");
  EXPECT_EQ(wired.Type, "wired");
  EXPECT_EQ(wired.State, "up");
  EXPECT_EQ(wired.IPv4, "10.0.0.7");
  EXPECT_EQ(wired.CIDR, "10.0.0.0/24");
  EXPECT_EQ((*got)[2].Type, "wireless");
  // "Network" has no address, so its CIDR is empty.
  EXPECT_EQ((*got)[1].CIDR, "");
}

TEST(FromInterfacesWithAddrs, DownInterfacesOnlyWhenNoneIsUp) {
  Fake f;
  f.Add("wlan0", Mac(1), false);
  f.Add("eth0", Mac(2), false, {10, 0, 0, 2});
  auto got = FromInterfacesWithAddrs(f.interfaces(), f.lister());
  ASSERT_OK(got);
  // eth0 comes first though it was added second, because wired still sorts ahead of wireless in
  // the fallback.
  EXPECT_THAT(Labels(*got), ElementsAre("eth0", "wlan0"));
  EXPECT_EQ((*got)[0].State, "down");
  EXPECT_EQ((*got)[0].CIDR, "10.0.0.0/24");

  // Once one interface is up, the down eth0 is dropped even though it has an address.
  f.ifaces[0].Up = true;
  got = FromInterfacesWithAddrs(f.interfaces(), f.lister());
  ASSERT_OK(got);
  EXPECT_THAT(Labels(*got), ElementsAre("wlan0"));
}

TEST(FromInterfacesWithAddrs, AtMostEightWiredFirstInSystemOrder) {
  Fake f;
  for (uint8_t i = 0; i < 5; ++i) f.Add("wlan" + std::to_string(i), Mac(i), true);
  for (uint8_t i = 0; i < 5; ++i) f.Add("eth" + std::to_string(i), Mac(10 + i), true);
  auto got = FromInterfacesWithAddrs(f.interfaces(), f.lister());
  ASSERT_OK(got);
  // Ten candidates are capped at eight. The five wired keep their system order and take the first
  // places, so wlan3 and wlan4 are cut.
  EXPECT_THAT(Labels(*got),
              ElementsAre("eth0", "eth1", "eth2", "eth3", "eth4", "wlan0", "wlan1", "wlan2"));
}

TEST(FromInterfacesWithAddrs, ListingFailureIsReturnedAddressFailureIsNot) {
  auto got = FromInterfacesWithAddrs(
      []() -> base::Result<std::vector<NetInterface>> { return base::Error::New("netlink down"); },
      Fixed({}));
  ASSERT_FALSE(got.ok());
  // The interface listing's error is returned with its message unchanged.
  EXPECT_EQ(got.error().Message(), "netlink down");

  Fake f;
  f.Add("eth0", Mac(1), true, {10, 0, 0, 1});
  f.addrFailures = {"eth0"};
  got = FromInterfacesWithAddrs(f.interfaces(), f.lister());
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 1u);
  // An address failure keeps the interface and leaves only its IPv4 empty.
  EXPECT_EQ((*got)[0].IPv4, "");
}

TEST(RelayCandidates, UpBroadcastCapableLinksOnly) {
  Fake f;
  f.Add("lo", {}, true, {10, 1, 0, 1});
  f.ifaces.back().Loopback = true;
  f.Add("eth0", Mac(1), true, {192, 168, 1, 20});
  f.Add("docker0", Mac(2), true, {172, 17, 0, 1});
  f.Add("br0", Mac(3), true, {192, 168, 5, 1});
  f.Add("tun0", {}, true, {10, 8, 0, 1});
  f.Add("tunnel0", {}, true, {10, 9, 0, 1});
  f.Add("gre1", {}, true, {10, 10, 0, 1});
  f.ifaces.back().PointToPoint = true;
  f.Add("eth1", Mac(4), false, {192, 168, 7, 1});
  f.Add("eth2", Mac(5), true, {192, 168, 1, 99});  // same subnet as eth0
  f.Add("eth3", Mac(6), true);                     // no address
  f.Add("eth4", Mac(7), true, {192, 168, 8, 1});
  f.addrFailures = {"eth4"};
  auto got = relayCandidateSubnetsFrom(f.interfaces(), f.lister());
  ASSERT_OK(got);
  EXPECT_THAT(*got, ElementsAre("192.168.1.0/24", "192.168.5.0/24", "10.9.0.0/24"));
}

TEST(RelayCandidates, StopsAtEightAndIsEmptyWithoutError) {
  Fake f;
  for (uint8_t i = 0; i < 10; ++i) f.Add("eth" + std::to_string(i), {}, true, {10, i, 0, 1});
  auto got = relayCandidateSubnetsFrom(f.interfaces(), f.lister());
  ASSERT_OK(got);
  ASSERT_EQ(got->size(), 8u);
  EXPECT_EQ(got->back(), "10.7.0.0/24");

  Fake none;
  none.Add("docker0", {}, true, {172, 17, 0, 1});
  got = relayCandidateSubnetsFrom(none.interfaces(), none.lister());
  ASSERT_OK(got);
  // When every interface is excluded, the result is an empty list, not an error.
  EXPECT_THAT(*got, IsEmpty());

  // Given only the interface lister, its failure is returned as the error.
  got = relayCandidateSubnetsFrom(
      []() -> base::Result<std::vector<NetInterface>> { return base::Error::New("netlink down"); });
  EXPECT_FALSE(got.ok());
}

TEST(Interface, JsonAndSubnets) {
  std::vector<Interface> v = {
      {"eth0", "52:54:00:00:00:01", "wired", "up", "10.0.0.7", "10.0.0.0/24"},
      {"wlan0", "52:54:00:00:00:02", "wireless", "down", "", ""},
      {"eth1", "52:54:00:00:00:03", "wired", "up", "10.0.0.8", "10.0.0.0/24"},
  };
  base::JsonWriter w;
  WriteInterface(w, v[0]);
  EXPECT_EQ(w.Take(), R"({"label":"eth0","mac":"52:54:00:00:00:01","type":"wired","state":"up",)"
                      R"("ipv4":"10.0.0.7","cidr":"10.0.0.0/24"})");
  // Empty ipv4 and cidr are left out of the object rather than written as empty strings.
  WriteInterface(w, v[1]);
  EXPECT_EQ(w.Take(),
            R"({"label":"wlan0","mac":"52:54:00:00:00:02","type":"wireless","state":"down"})");
  EXPECT_THAT(SubnetsOf(v), ElementsAre("10.0.0.0/24"));
}

}  // namespace
}  // namespace quillmere::netdiscovery
