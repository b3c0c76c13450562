// Magic packets over real sockets: to loopback, and across a veth pair
// between two namespaces made here, so nothing reaches a real network.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/datagram_catcher.h"
#include "support/netns.h"
#include "support/ok.h"
#include "wol/wol.h"

namespace quillmere::wol {
namespace {

using namespace std::chrono_literals;
using testing::DatagramCatcher;
using ::testing::ElementsAre;
using testing::NetNamespace;
using ::testing::StartsWith;

const char kMac[] = "52-54-00-AB-CD-EF";

// A marker datagram sent after the call under test: when it is the next
// thing the catcher sees, nothing else was sent in between.
void SendMarker(const char* ip) {
  // Builds a throwaway UDP socket for the marker. SOCK_CLOEXEC keeps the descriptor out of any
  // child the test process might start.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(kPort);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  EXPECT_EQ(sendto(fd, "marker", 6, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 6);
  close(fd);
}

// The catcher hands over datagrams in arrival order. If a stray datagram arrived after the packet
// under test, Next returns it here instead of "marker", and the comparison fails.
void ExpectMarkerNext(DatagramCatcher& catcher) {
  auto next = catcher.Next(5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(std::string(next->bytes.begin(), next->bytes.end()), "marker");
}

TEST(SendOverSockets, LoopbackHostRouteGetsExactlyOnePacket) {
  DatagramCatcher catcher("127.0.0.1", kPort);
  // The second entry differs only by leading whitespace and names the same host route. The
  // expectations below show it is trimmed and sent once. "not-a-subnet" fails parsing and is
  // reported under its own text. Passing false adds no limited broadcast.
  auto [res, err] = Send(kMac, {"127.0.0.1/32", " 127.0.0.1/32", "not-a-subnet"}, false);
  ASSERT_OK(err);
  EXPECT_THAT(res.Sent, ElementsAre("127.0.0.1:9"));
  ASSERT_EQ(res.Failed.size(), 1u);
  EXPECT_TRUE(res.Failed.count("not-a-subnet"));

  auto got = catcher.Next(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes, *MagicPacket(kMac));
  EXPECT_EQ(got->destination, "127.0.0.1");
  SendMarker("127.0.0.1");
  ExpectMarkerNext(catcher);
}

class SendInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sender_ = NetNamespace::Create(&why);
    if (sender_) receiver_ = NetNamespace::Create(&why);
    if (!sender_ || !receiver_) GTEST_SKIP() << why;
    std::string err =
        testing::ConnectVeth(*sender_, "wol0", "10.77.0.1/24", *receiver_, "wol1", "10.77.0.2/24");
    ASSERT_EQ(err, "");
    receiver_->Run([&] { catcher_ = std::make_unique<DatagramCatcher>("0.0.0.0", kPort); });
  }

  std::unique_ptr<NetNamespace> sender_, receiver_;
  std::unique_ptr<DatagramCatcher> catcher_;
};

TEST_F(SendInNamespaces, SubnetBroadcastReachesThePeerBesideAFailingDestination) {
  Result res;
  base::Error err;
  sender_->Run([&] {
    // 10.88.0.0/24 has no route in the sender's namespace.
    std::tie(res, err) =
        Send(kMac, {"10.77.0.0/24", "10.88.0.0/24", "10.77.0.77/24", "fe80::/64"}, false);
  });
  ASSERT_OK(err);
  EXPECT_THAT(res.Sent, ElementsAre("10.77.0.255:9"));
  ASSERT_EQ(res.Failed.size(), 2u);
  // A send-time failure is keyed by the "address:port" it tried. A parse failure, on the next
  // line, is keyed by the input text.
  EXPECT_EQ(res.Failed.at("10.88.0.255:9").Message(), "network is unreachable");
  EXPECT_EQ(res.Failed.at("fe80::/64").Message(), R"(wol: CIDR nao e IPv4: "fe80::/64")");
  EXPECT_EQ(res.Summary(),
            "enviado=[10.77.0.255:9] falhou=[10.88.0.255:9(network is unreachable) "
            "fe80::/64(wol: CIDR nao e IPv4: \"fe80::/64\")]");

  auto got = catcher_->Next(5s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->bytes.size(), kPacketSize);
  EXPECT_EQ(got->bytes, *MagicPacket(kMac));
  EXPECT_EQ(got->destination, "10.77.0.255");
  // Only the source address is fixed; the source port is whatever the kernel picked.
  EXPECT_THAT(got->source, StartsWith("10.77.0.1:"));
  sender_->Run([] { SendMarker("10.77.0.2"); });
  ExpectMarkerNext(*catcher_);
}

// A target's SecureOn password is on the wire after the packet, and its own
// address gets the packet too, after the subnet's broadcast.
TEST_F(SendInNamespaces, PasswordAndTheHostsOwnAddressReachTheWire) {
  // `extra` adds the receiver's own address after the subnet broadcast. The 6-byte password is
  // appended to each packet, so both datagrams must equal the magic packet plus those bytes.
  SendOptions o;
  o.extra = {{10, 77, 0, 2}};
  o.password = base::Secret(std::string_view("\x5e\xc0\x0e\x01\x02\x03", 6));
  Result res;
  base::Error err;
  sender_->Run([&] { std::tie(res, err) = Send(kMac, {"10.77.0.0/24"}, false, o); });
  ASSERT_OK(err);
  EXPECT_THAT(res.Sent, ElementsAre("10.77.0.255:9", "10.77.0.2:9"));
  std::vector<uint8_t> want = *MagicPacket(kMac);
  want.insert(want.end(), {0x5e, 0xc0, 0x0e, 0x01, 0x02, 0x03});
  for (const char* destination : {"10.77.0.255", "10.77.0.2"}) {
    auto got = catcher_->Next(5s);
    ASSERT_TRUE(got.has_value()) << destination;
    EXPECT_EQ(got->destination, destination);
    EXPECT_EQ(got->bytes, want) << destination;
  }
  sender_->Run([] { SendMarker("10.77.0.2"); });
  ExpectMarkerNext(*catcher_);
}

// With no route the call still returns no error. The failure shows only in the per-destination
// result and in the summary.
TEST_F(SendInNamespaces, NoRouteAtAllIsReportedPerDestination) {
  Result res;
  base::Error err;
  sender_->Run([&] { std::tie(res, err) = Send(kMac, {"10.99.0.0/16"}, false); });
  EXPECT_OK(err);
  EXPECT_THAT(res.Sent, ::testing::IsEmpty());
  EXPECT_EQ(res.Summary(), "enviado=[] falhou=[10.99.255.255:9(network is unreachable)]");
}

}  // namespace
}  // namespace quillmere::wol
