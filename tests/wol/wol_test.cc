/*
 * Checks the wake-on-LAN building blocks without a network. It covers parsing MAC text into the
 * 102-byte magic packet and deriving a directed broadcast address from CIDR text, along with the
 * exact error texts for refusals. It also drives sendWith through an injected DatagramSender to
 * check destination order, de-duplication, options and failure reporting, and it checks how
 * Result::Summary formats sent and failed entries.
 */
#include "wol/wol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ok.h"

namespace quillmere::wol {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Six 0xFF bytes followed by sixteen copies of the 6-byte MAC: 6 + 16 × 6 = 102 bytes, which the
// first test asserts equals kPacketSize.
std::vector<uint8_t> Expected(std::vector<uint8_t> mac) {
  std::vector<uint8_t> p(6, 0xFF);
  for (int i = 0; i < 16; ++i) p.insert(p.end(), mac.begin(), mac.end());
  return p;
}

TEST(MagicPacket, AcceptedNotationsGiveTheSamePacket) {
  const auto want = Expected({0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
  ASSERT_EQ(want.size(), kPacketSize);
  // Accepted forms are colon pairs, dash pairs and dotted groups of four hex digits, in any letter
  // case and with surrounding whitespace trimmed. All must yield identical bytes.
  for (const char* mac : {"aa:bb:cc:dd:ee:ff", "AA-BB-CC-DD-EE-FF", "aabb.ccdd.eeff",
                          "AaBb.cCdD.EeFf", " \taa:bb:cc:dd:ee:ff\n"}) {
    auto p = MagicPacket(mac);
    ASSERT_OK(p) << mac << ": " << p.error().Message();
    EXPECT_EQ(*p, want) << mac;
  }
  // Bytes go out in the order they are written.
  auto p = MagicPacket("01:23:45:67:89:0a");
  ASSERT_OK(p);
  EXPECT_EQ(*p, Expected({0x01, 0x23, 0x45, 0x67, 0x89, 0x0a}));
}

TEST(MagicPacket, UnparsableTextIsTheSentinelItself) {
  for (const char* mac :
       {"", "aabbccddeeff", "aa:bb-cc:dd:ee:ff", "aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:fg",
        "aa:bb:cc:dd:ee:ff:", "aabb.ccdd.eeff.", "aabb.ccdd:eeff", "aa:bb:cc:dd:ee:f",
        "a:bb:cc:dd:ee:ff0", "aa bb cc dd ee ff", "aa:bb:cc:dd:ee:ff:00"}) {
    // SameAs, not Is: malformed text must return the ErrInvalidMAC sentinel unwrapped. Rejected
    // inputs include bare hex digits, mixed separators, trailing separators, short groups and
    // space separators.
    auto p = MagicPacket(mac);
    ASSERT_FALSE(p.ok()) << mac;
    EXPECT_TRUE(p.error().SameAs(ErrInvalidMAC)) << mac << ": " << p.error().Message();
  }
}

TEST(MagicPacket, OtherHardwareAddressLengthsAreNamed) {
  struct Case {
    const char* mac;
    const char* message;
  } cases[] = {
      {"01:23:45:67:89:ab:cd:ef", "wol: MAC invalido: esperado 6 octetos, obtido 8"},
      {"0123.4567.89ab.cdef", "wol: MAC invalido: esperado 6 octetos, obtido 8"},
      {"00-00-00-00-fe-80-00-00-00-00-00-00-02-00-5e-10-00-00-00-01",
       "wol: MAC invalido: esperado 6 octetos, obtido 20"},
  };
  for (const Case& c : cases) {
    // Well-formed text of the wrong length is wrapped so the message names the octet count. Is
    // still matches ErrInvalidMAC through the wrapping.
    auto p = MagicPacket(c.mac);
    ASSERT_FALSE(p.ok()) << c.mac;
    EXPECT_EQ(p.error().Message(), c.message);
    EXPECT_TRUE(Is(p.error(), ErrInvalidMAC));
  }
}

TEST(BroadcastAddr, DirectedBroadcastOfIPv4Subnets) {
  struct Case {
    const char* cidr;
    IPv4 want;
  } cases[] = {
      {"192.168.1.0/24", {192, 168, 1, 255}}, {"192.168.1.77/24", {192, 168, 1, 255}},
      {"192.168.1.10/32", {192, 168, 1, 10}}, {" 172.16.5.4/20\n", {172, 16, 15, 255}},
      {"10.1.2.3/8", {10, 255, 255, 255}},    {"10.1.2.3/08", {10, 255, 255, 255}},
      {"0.0.0.0/0", {255, 255, 255, 255}},
  };
  for (const Case& c : cases) {
    auto got = BroadcastAddr(c.cidr);
    ASSERT_OK(got) << c.cidr << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.cidr;
  }
}

TEST(BroadcastAddr, RefusalsQuoteTheTextAsGiven) {
  struct Case {
    const char* cidr;
    const char* message;
  } cases[] = {
      {"fe80::/64", R"(wol: CIDR nao e IPv4: "fe80::/64")"},
      // A mapped address is IPv4, but its 128-bit mask is not.
      {"::ffff:10.1.2.3/120", R"(wol: mascara nao e IPv4: "::ffff:10.1.2.3/120")"},
      {" bad\t", R"(wol: CIDR invalido " bad\t": invalid CIDR address: bad)"},
      {"10.0.0.0", R"(wol: CIDR invalido "10.0.0.0": invalid CIDR address: 10.0.0.0)"},
      {"10.0.0.0/33", R"(wol: CIDR invalido "10.0.0.0/33": invalid CIDR address: 10.0.0.0/33)"},
      {"10.0.0.0/", R"(wol: CIDR invalido "10.0.0.0/": invalid CIDR address: 10.0.0.0/)"},
      {"10.0.0.0/+8", R"(wol: CIDR invalido "10.0.0.0/+8": invalid CIDR address: 10.0.0.0/+8)"},
      {"010.0.0.0/8", R"(wol: CIDR invalido "010.0.0.0/8": invalid CIDR address: 010.0.0.0/8)"},
      {"fe80::1%eth0/64",
       R"(wol: CIDR invalido "fe80::1%eth0/64": invalid CIDR address: fe80::1%eth0/64)"},
      {"10.0.0.0/24\xff",
       "wol: CIDR invalido \"10.0.0.0/24\\xff\": invalid CIDR address: "
       "10.0.0.0/24\xff"},
  };
  // Each message quotes the input exactly as given, whitespace included, and then appends the
  // parser's own text. Refused inputs include a leading-zero octet, a missing or signed prefix,
  // /33 and a zone suffix. The last case shows a non-printable byte escaped inside the quotes but
  // repeated raw in the parser text.
  for (const Case& c : cases) {
    auto got = BroadcastAddr(c.cidr);
    ASSERT_FALSE(got.ok()) << c.cidr;
    EXPECT_EQ(got.error().Message(), c.message);
  }
}

// Records each destination instead of touching the network.
struct FakeSender {
  std::vector<std::string> calls;
  std::set<std::string> failing;
  // The returned lambda captures this, so the FakeSender must outlive every call made through it.
  // The size check confirms that no password bytes are appended unless options ask for them.
  DatagramSender op() {
    return [this](const IPv4& ip, uint16_t port, std::span<const uint8_t> packet) -> base::Error {
      EXPECT_EQ(packet.size(), kPacketSize);
      std::string text = AddrText(ip, port);
      calls.push_back(text);
      if (failing.count(text)) return base::Error::New("network is unreachable");
      return {};
    };
  }
};

const char kMac[] = "aa:bb:cc:dd:ee:ff";

TEST(Send, OneDatagramPerDestinationInOrder) {
  FakeSender fake;
  fake.failing = {"10.0.0.255:9"};
  auto [res, err] = sendWith(
      kMac,
      {"192.168.1.0/24", "10.0.0.1/24", "192.168.1.77/24", "fe80::/64", "junk", "172.16.0.9/32"},
      true, fake.op());
  EXPECT_OK(err);
  EXPECT_THAT(fake.calls,
              ElementsAre("192.168.1.255:9", "10.0.0.255:9", "172.16.0.9:9", "255.255.255.255:9"));
  EXPECT_THAT(res.Sent, ElementsAre("192.168.1.255:9", "172.16.0.9:9", "255.255.255.255:9"));
  ASSERT_EQ(res.Failed.size(), 3u);
  EXPECT_EQ(res.Failed.at("10.0.0.255:9").Message(), "network is unreachable");
  EXPECT_EQ(res.Failed.at("fe80::/64").Message(), R"(wol: CIDR nao e IPv4: "fe80::/64")");
  EXPECT_TRUE(res.Failed.count("junk"));
}

// A target's settings: its password after the packet, its own address after
// the subnets' broadcasts (once), its port, and destinations the caller
// refuses recorded as failures without a packet.
TEST(Send, TargetOptions) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> sent;
  DatagramSender record = [&](const IPv4& ip, uint16_t port, std::span<const uint8_t> packet) {
    sent.emplace_back(AddrText(ip, port), std::vector<uint8_t>(packet.begin(), packet.end()));
    return base::Error{};
  };
  SendOptions o;
  o.extra = {{10, 9, 0, 7}, {192, 168, 1, 255}, {10, 8, 0, 255}};
  o.port = 7;
  o.password = base::Secret(std::string_view("\x01\x02\x03\x04\x05\x06", 6));
  o.admit = [](const IPv4& ip) {
    return ip[0] == 10 && ip[1] == 8 ? base::Error::New("wol: interface \"docker0\" excluida")
                                     : base::Error{};
  };
  auto [res, err] = sendWith(kMac, {"192.168.1.0/24"}, false, record, o);
  EXPECT_OK(err);
  EXPECT_THAT(res.Sent, ElementsAre("192.168.1.255:7", "10.9.0.7:7"));
  ASSERT_EQ(res.Failed.size(), 1u);
  EXPECT_EQ(res.Failed.at("10.8.0.255:7").Message(), R"(wol: interface "docker0" excluida)");
  ASSERT_EQ(sent.size(), 2u);
  std::vector<uint8_t> want = *MagicPacket(kMac);
  want.insert(want.end(), {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(sent[0].second, want);
  EXPECT_EQ(sent[1].second, want);
}

TEST(Send, LimitedBroadcastIsNotRepeatedWhenASubnetAlreadyReachedIt) {
  FakeSender fake;
  auto [res, err] = sendWith(kMac, {"0.0.0.0/0"}, true, fake.op());
  EXPECT_OK(err);
  EXPECT_THAT(fake.calls, ElementsAre("255.255.255.255:9"));
}

TEST(Send, NoDestinationIsAnError) {
  FakeSender fake;
  {
    auto [res, err] = sendWith(kMac, {}, false, fake.op());
    EXPECT_TRUE(err.SameAs(ErrNoBroadcastAddress));
    EXPECT_THAT(res.Sent, IsEmpty());
    EXPECT_THAT(res.Failed, IsEmpty());
  }
  {
    // Entries that all fail parsing, including a blank one, still give ErrNoBroadcastAddress,
    // while each failure is kept in Failed.
    auto [res, err] = sendWith(kMac, {"fe80::/64", "nope", " "}, false, fake.op());
    EXPECT_TRUE(err.SameAs(ErrNoBroadcastAddress));
    EXPECT_EQ(res.Failed.size(), 3u);
  }
  EXPECT_THAT(fake.calls, IsEmpty());
}

TEST(Send, EveryAttemptFailingIsStillNoError) {
  FakeSender fake;
  fake.failing = {"192.168.1.255:9"};
  auto [res, err] = sendWith(kMac, {"192.168.1.0/24"}, false, fake.op());
  // An error result is reserved for having no destination at all. A destination that fails to send
  // is reported only in Failed.
  EXPECT_OK(err);
  EXPECT_THAT(res.Sent, IsEmpty());
  EXPECT_THAT(res.Failed, UnorderedElementsAre(Pair("192.168.1.255:9", ::testing::_)));
}

TEST(Send, BadMacSendsNothing) {
  FakeSender fake;
  for (const char* mac : {"", "01:23:45:67:89:ab:cd:ef"}) {
    // Both malformed and wrong-length MACs stop the call before any destination is tried, leaving
    // Sent and Failed empty.
    auto [res, err] = sendWith(mac, {"192.168.1.0/24"}, true, fake.op());
    EXPECT_TRUE(Is(err, ErrInvalidMAC));
    EXPECT_THAT(res.Sent, IsEmpty());
    EXPECT_THAT(res.Failed, IsEmpty());
  }
  EXPECT_THAT(fake.calls, IsEmpty());
}

TEST(Summary, ListsSentThenFailures) {
  // An empty result shows only the sent list. The failure list is appended only when there is a
  // failure, with entries separated by spaces.
  EXPECT_EQ(Result{}.Summary(), "enviado=[]");
  Result r;
  r.Sent = {"192.168.1.255:9", "10.1.255.255:9"};
  EXPECT_EQ(r.Summary(), "enviado=[192.168.1.255:9 10.1.255.255:9]");
  r.Failed["10.0.0.255:9"] = base::Error::New("network is unreachable");
  EXPECT_EQ(
      r.Summary(),
      "enviado=[192.168.1.255:9 10.1.255.255:9] falhou=[10.0.0.255:9(network is unreachable)]");
  r.Sent.clear();
  r.Failed["x"] = base::Error::New("bad");
  std::string s = r.Summary();
  // Failures come in no promised order.
  EXPECT_TRUE(s == "enviado=[] falhou=[10.0.0.255:9(network is unreachable) x(bad)]" ||
              s == "enviado=[] falhou=[x(bad) 10.0.0.255:9(network is unreachable)]")
      << s;
}

}  // namespace
}  // namespace quillmere::wol
