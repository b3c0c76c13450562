/*
 * Implements the sleeping host. The constructor opens a raw packet socket bound to the device
 * inside the LAN namespace and reads its MAC. A watcher thread then parses each inbound IPv4
 * frame, recording magic packets for that MAC and SYNs to the host's address under mu_. The first
 * magic packet may start a waker thread that adds the address. The destructor signals the eventfd,
 * then joins both threads before closing descriptors.
 */
#include "support/wakeable_host.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace quillmere::testing {

WakeableHost::WakeableHost(const NetNamespace& lan, std::string dev, std::string cidr,
                           std::optional<std::chrono::milliseconds> wakeAfter)
    : lan_(lan),
      dev_(std::move(dev)),
      cidr_(std::move(cidr)),
      ip_(cidr_.substr(0, cidr_.find('/'))),
      wakeAfter_(wakeAfter) {
  std::string failure;
  // Runs inside the namespace so the socket and interface index belong to it; errors come back
  // through `failure` and are thrown here, outside the lambda.
  lan_.Run([&] {
    sock_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (sock_ < 0) {
      failure = std::string("AF_PACKET socket: ") + strerror(errno);
      return;
    }
    ifreq req{};
    // IFNAMSIZ - 1 leaves room for the terminator that req{} already zeroed.
    std::strncpy(req.ifr_name, dev_.c_str(), IFNAMSIZ - 1);
    if (ioctl(sock_, SIOCGIFHWADDR, &req) != 0) {
      failure = "SIOCGIFHWADDR " + dev_ + ": " + strerror(errno);
      return;
    }
    // The first six bytes of the hardware address are the Ethernet MAC compared against magic
    // packets.
    mac_.assign(req.ifr_hwaddr.sa_data, req.ifr_hwaddr.sa_data + 6);
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = static_cast<int>(if_nametoindex(dev_.c_str()));
    if (bind(sock_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      failure = "bind " + dev_ + ": " + strerror(errno);
    }
  });
  if (!failure.empty()) {
    // A throwing constructor runs no destructor, so a socket that opened before a later failure is
    // closed here.
    if (sock_ >= 0) close(sock_);
    throw std::runtime_error(failure);
  }
  stop_ = eventfd(0, EFD_CLOEXEC);
  // Started last, once sock_ and stop_ both exist, since Watch polls both.
  watcher_ = std::thread([this] { Watch(); });
}

WakeableHost::~WakeableHost() {
  uint64_t one = 1;
  (void)!write(stop_, &one, sizeof one);
  watcher_.join();
  // The waker exists only if a magic packet arrived with wakeAfter_ set; joining may wait out its
  // sleep.
  if (waker_.joinable()) waker_.join();
  close(sock_);
  close(stop_);
}

std::vector<SeenPacket> WakeableHost::MagicPackets() {
  std::lock_guard g(mu_);
  return magic_;
}

int WakeableHost::Syns() {
  std::lock_guard g(mu_);
  return syns_;
}

std::optional<std::chrono::steady_clock::time_point> WakeableHost::WokeAt() {
  std::lock_guard g(mu_);
  return woke_;
}

void WakeableHost::Watch() {
  in_addr self{};
  inet_pton(AF_INET, ip_.c_str(), &self);
  std::vector<uint8_t> frame(65536);
  for (;;) {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_, POLLIN, 0}};
    // No timeout. On EINTR the revents stay zero, so the loop polls again; any other failure ends
    // the watcher.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // A stop request wins over a pending frame.
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    sockaddr_ll from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(sock_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&from),
                         &fromLen);
    // Only what arrives; not what this end sends (its RSTs, ARP answers).
    if (n < 34 || from.sll_pkttype == PACKET_OUTGOING) continue;
    const uint8_t* p = frame.data();
    // Bytes 12-13 are the EtherType. The earlier minimum of 34 is the 14-byte Ethernet header plus
    // a 20-byte IPv4 header.
    if (p[12] != 0x08 || p[13] != 0x00) continue;  // IPv4 only
    const uint8_t* ip = p + 14;
    // IHL counts 32-bit words: a value of 5 gives a 20-byte header.
    size_t ihl = (ip[0] & 0x0f) * 4u;
    // Requires at least the 8 bytes of a UDP header after the IP header.
    if (static_cast<size_t>(n) < 14 + ihl + 8) continue;
    const uint8_t* l4 = ip + ihl;
    // The IPv4 destination address sits at bytes 16-19 of the IP header.
    std::string dst = fmt::format("{}.{}.{}.{}", ip[16], ip[17], ip[18], ip[19]);
    if (ip[9] == IPPROTO_UDP) {
      // Destination port, big-endian, from bytes 2-3 of the UDP header.
      uint16_t port = static_cast<uint16_t>(l4[2] << 8 | l4[3]);
      const uint8_t* end = frame.data() + n;
      std::vector<uint8_t> payload(l4 + 8, end);
      // Six 0xff bytes and then the MAC sixteen times make 6 + 16 × 6 = 102 bytes; any bytes
      // beyond, such as a password, stay in the recorded payload.
      bool magic = payload.size() >= 102 && std::all_of(payload.begin(), payload.begin() + 6,
                                                        [](uint8_t b) { return b == 0xff; });
      for (int i = 0; magic && i < 16; ++i) {
        magic = std::equal(mac_.begin(), mac_.end(), payload.begin() + 6 + 6 * i);
      }
      if (!magic) continue;
      std::lock_guard g(mu_);
      magic_.push_back({payload, fmt::format("{}:{}", dst, port)});
      // Only the first magic packet starts the waker, so waker_ is assigned at most once.
      if (magic_.size() == 1 && wakeAfter_) {
        waker_ = std::thread([this] {
          std::this_thread::sleep_for(*wakeAfter_);
          lan_.Ip({"addr", "add", cidr_, "dev", dev_});
          std::lock_guard g(mu_);
          woke_ = std::chrono::steady_clock::now();
        });
      }
    } else if (ip[9] == IPPROTO_TCP && std::memcmp(ip + 16, &self, 4) == 0) {
      // Byte 13 holds the TCP flags: SYN (0x02) without ACK (0x10) counts connection attempts, not
      // replies.
      bool syn = (l4[13] & 0x02) && !(l4[13] & 0x10);
      if (syn) {
        std::lock_guard g(mu_);
        ++syns_;
      }
    }
  }
}

}  // namespace quillmere::testing
