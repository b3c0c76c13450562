// The system listers, read inside a namespace made here so that the
// interfaces are known: veth links named like a LAN, a container bridge and a
// wireless card.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <map>

#include "netdiscovery/neighbours.h"
#include "netdiscovery/netdiscovery.h"
#include "netdiscovery/route.h"
#include "support/netns.h"
#include "support/ok.h"

namespace quillmere::netdiscovery {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::NetNamespace;
using IPv4Bytes = std::array<uint8_t, 4>;

// Each test gets a fresh namespace plus a second one holding the far ends of its veth pairs. If
// either cannot be created, the test is skipped with the reason Create wrote.
class SystemListers : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ns_ = NetNamespace::Create(&why);
    if (ns_) peer_ = NetNamespace::Create(&why);
    if (!ns_ || !peer_) GTEST_SKIP() << why;
    ASSERT_EQ(testing::ConnectVeth(*ns_, "lan0", "10.61.0.5/24", *peer_, "p0", ""), "");
    ASSERT_EQ(ns_->Ip({"addr", "add", "10.61.7.1/16", "dev", "lan0"}), "");
    // docker0 is up and has an address but should be left out by its name; wlan0 is taken down
    // below.
    ASSERT_EQ(testing::ConnectVeth(*ns_, "docker0", "172.17.0.1/16", *peer_, "p1", ""), "");
    ASSERT_EQ(testing::ConnectVeth(*ns_, "wlan0", "10.62.0.1/24", *peer_, "p2", ""), "");
    ASSERT_EQ(ns_->Ip({"link", "set", "wlan0", "down"}), "");
    // Fixed MACs let the assertions name them; the peer ends keep whatever the kernel gives.
    ASSERT_EQ(ns_->Ip({"link", "set", "lan0", "address", "02:00:5e:00:00:0a"}), "");
    ASSERT_EQ(ns_->Ip({"link", "set", "wlan0", "address", "02:00:5e:00:00:0b"}), "");
  }

  std::unique_ptr<NetNamespace> ns_, peer_;
};

TEST_F(SystemListers, InterfacesAndFlagsAsTheKernelHasThem) {
  base::Result<std::vector<NetInterface>> got = base::Error::New("not run");
  // The listers read the namespace they run in, so each call is made inside ns_->Run.
  ns_->Run([&] { got = SystemInterfaces(); });
  ASSERT_OK(got);
  std::vector<std::string> names;
  for (const NetInterface& ni : *got) names.push_back(ni.Name);
  // Interfaces come in kernel order, with the namespace's own loopback ahead of the links added in
  // SetUp.
  EXPECT_THAT(names, ElementsAre("lo", "lan0", "docker0", "wlan0"));
  const NetInterface& lo = (*got)[0];
  EXPECT_TRUE(lo.Loopback);
  EXPECT_TRUE(lo.Up);
  EXPECT_THAT(lo.HardwareAddr, IsEmpty());
  const NetInterface& lan = (*got)[1];
  EXPECT_TRUE(lan.Up);
  EXPECT_FALSE(lan.Loopback);
  EXPECT_FALSE(lan.PointToPoint);
  // 1500 is the veth MTU this test expects.
  EXPECT_EQ(lan.MTU, 1500);
  EXPECT_THAT(lan.HardwareAddr, ElementsAre(0x02, 0x00, 0x5e, 0x00, 0x00, 0x0a));
  EXPECT_FALSE((*got)[3].Up);
}

TEST_F(SystemListers, DiscoverAndRelayCandidates) {
  base::Result<std::vector<Interface>> found = base::Error::New("not run");
  base::Result<std::vector<std::string>> relay = base::Error::New("not run");
  ns_->Run([&] {
    found = Discover();
    relay = SystemRelaySubnets();
  });
  ASSERT_OK(found);
  ASSERT_EQ(found->size(), 1u);
  const Interface& lan = (*found)[0];
  EXPECT_EQ(lan.Label, "lan0");
  EXPECT_EQ(lan.MAC, "02:00:5E:00:00:0A");
  EXPECT_EQ(lan.Type, "wired");
  EXPECT_EQ(lan.State, "up");
  EXPECT_EQ(lan.IPv4, "10.61.0.5");
  EXPECT_EQ(lan.CIDR, "10.61.0.0/24");
  ASSERT_OK(relay);
  // The relay list also holds a single subnet for lan0, with nothing for its /16.
  EXPECT_THAT(*relay, ElementsAre("10.61.0.0/24"));

  // With every candidate down, Discover falls back to the down interfaces
  // and nothing is left to relay through.
  ASSERT_EQ(ns_->Ip({"link", "set", "lan0", "down"}), "");
  // Here the relay list is built with only the interface lister passed in.
  ns_->Run([&] {
    found = Discover();
    relay = relayCandidateSubnetsFrom(SystemInterfaces);
  });
  ASSERT_OK(found);
  // Discover falls back to the down lan0 and wlan0. docker0 is still up but is never a candidate,
  // so it does not stop the fallback.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Label, "lan0");
  EXPECT_EQ((*found)[1].Label, "wlan0");
  EXPECT_EQ((*found)[1].Type, "wireless");
  EXPECT_EQ((*found)[1].State, "down");
  EXPECT_EQ((*found)[1].CIDR, "10.62.0.0/24");
  ASSERT_OK(relay);
  EXPECT_THAT(*relay, IsEmpty());
}

// An address belongs to its interface whatever its label: "lan1-vip" and
// "lan1:1" both name addresses of lan1, and "lan0x" names none of lan0's.
TEST_F(SystemListers, AddressesFollowTheInterfaceNotTheLabel) {
  // lan1 starts with no address, so both of its addresses come from the labelled commands below.
  ASSERT_EQ(testing::ConnectVeth(*ns_, "lan1", "", *peer_, "p3", ""), "");
  ASSERT_EQ(ns_->Ip({"addr", "add", "10.64.0.9/24", "dev", "lan1", "label", "lan1-vip"}), "");
  ASSERT_EQ(ns_->Ip({"addr", "add", "10.65.0.9/24", "dev", "lan1", "label", "lan1:1"}), "");
  ASSERT_EQ(testing::ConnectVeth(*ns_, "lan0x", "10.66.0.9/24", *peer_, "p4", ""), "");

  base::Result<std::vector<NetInterface>> ifaces = base::Error::New("not run");
  std::map<std::string, std::vector<std::string>> v4;
  base::Result<std::vector<std::string>> relay = base::Error::New("not run");
  ns_->Run([&] {
    ifaces = SystemInterfaces();
    if (!ifaces.ok()) return;
    for (const NetInterface& ni : *ifaces) {
      auto addrs = SystemInterfaceAddrs(ni);
      if (!addrs.ok()) continue;
      for (const IPNet& a : *addrs) {
        if (a.IP.size() == 4) {
          v4[ni.Name].push_back(
              fmt::format("{}.{}.{}.{}/{}", a.IP[0], a.IP[1], a.IP[2], a.IP[3],
                          std::popcount(uint32_t(a.Mask[0]) << 24 | uint32_t(a.Mask[1]) << 16 |
                                        uint32_t(a.Mask[2]) << 8 | a.Mask[3])));
        }
      }
    }
    relay = SystemRelaySubnets();
  });
  ASSERT_OK(ifaces);
  EXPECT_THAT(v4["lan0"], ElementsAre("10.61.0.5/24", "10.61.7.1/16"));
  EXPECT_THAT(v4["lan1"], ElementsAre("10.64.0.9/24", "10.65.0.9/24"));
  EXPECT_THAT(v4["lan0x"], ElementsAre("10.66.0.9/24"));
  EXPECT_THAT(v4["lo"], ElementsAre("127.0.0.1/8"));
  ASSERT_OK(relay);
  EXPECT_THAT(*relay, ElementsAre("10.61.0.0/24", "10.64.0.0/24", "10.66.0.0/24"));

  // The administrator's exclusions go before the eight are counted.
  ns_->Run([&] { relay = SystemRelaySubnets([](std::string_view n) { return n == "lan0"; }); });
  ASSERT_OK(relay);
  // With lan0 excluded, the other two keep their order.
  EXPECT_THAT(*relay, ElementsAre("10.64.0.0/24", "10.66.0.0/24"));
}

// Where a packet goes and who answered there, as the kernel says: a local
// subnet's broadcast, a host on the link, one behind a router, an address
// nothing routes to; entries in the neighbour table with their states.
TEST_F(SystemListers, RoutesAndNeighboursAsTheKernelHasThem) {
  ASSERT_EQ(ns_->Ip({"route", "add", "10.99.0.0/16", "via", "10.61.0.1"}), "");
  ASSERT_EQ(ns_->Ip({"neigh", "add", "10.61.0.9", "lladdr", "02:00:5e:00:00:99", "dev", "lan0",
                     "nud", "stale"}),
            "");
  ASSERT_EQ(ns_->Ip({"neigh", "add", "10.61.0.8", "lladdr", "02:00:5e:00:00:98", "dev", "lan0",
                     "nud", "permanent"}),
            "");
  struct Case {
    IPv4Bytes ip;
    std::string want;  // "interface gateway broadcast", or the error
  } cases[] = {
      {{10, 61, 0, 255}, "lan0 false true"},
      {{10, 61, 0, 9}, "lan0 false false"},
      {{10, 99, 3, 4}, "lan0 true false"},
      {{10, 200, 0, 1}, "netlink: RTM_GETROUTE: Network is unreachable"},
  };
  base::Result<std::vector<Neighbour>> table = base::Error::New("not run");
  std::vector<std::string> got;
  ns_->Run([&] {
    for (const Case& c : cases) {
      auto r = SystemRouteTo(c.ip);
      got.push_back(r.ok() ? fmt::format("{} {} {}", r->Interface, r->Gateway, r->Broadcast)
                           : r.error().Message());
    }
    table = SystemNeighbours();
  });
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].want) << i;
  ASSERT_OK(table);
  std::vector<std::string> entries;
  // State is written as its number to compare with the kernel's NUD constants, and Known() is true
  // for both the stale and the permanent entry.
  for (const Neighbour& n : *table) {
    entries.push_back(fmt::format("{}.{}.{}.{} {} {} {}", n.IP[0], n.IP[1], n.IP[2], n.IP[3],
                                  base::FormatMAC(n.MAC), n.State, n.Known()));
  }
  // The table's order is not fixed, so entries are compared without regard to order.
  EXPECT_THAT(entries, ::testing::UnorderedElementsAre(
                           fmt::format("10.61.0.9 02:00:5E:00:00:99 {} true", NUD_STALE),
                           fmt::format("10.61.0.8 02:00:5E:00:00:98 {} true", NUD_PERMANENT)));
}

}  // namespace
}  // namespace quillmere::netdiscovery
