/*
 * Wraps a bound IPv4 UDP socket. Next waits with poll for one datagram and reads it with recvmsg,
 * so that the IP_PKTINFO control message enabled in the constructor reports the address each
 * datagram was sent to, alongside the sender taken from the message name.
 */
#include "support/datagram_catcher.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quillmere::testing {

DatagramCatcher::DatagramCatcher(const std::string& address, uint16_t port) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + strerror(errno));
  int on = 1;
  setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::string err = "bind " + address + ":" + std::to_string(port) + ": " + strerror(errno);
    close(fd_);
    throw std::runtime_error(err);
  }
}

DatagramCatcher::~DatagramCatcher() {
  if (fd_ >= 0) close(fd_);
}

std::optional<Datagram> DatagramCatcher::Next(std::chrono::milliseconds timeout) {
  pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
  int rc;
  // poll is retried when a signal interrupts it; a zero result (timeout) or any other error gives
  // nullopt.
  while ((rc = poll(&p, 1, static_cast<int>(timeout.count()))) < 0 && errno == EINTR) {
  }
  if (rc <= 0) return std::nullopt;

  Datagram d;
  // 65536 bytes hold any UDP payload; the vector is shrunk to the received length afterwards.
  d.bytes.resize(65536);
  sockaddr_in from{};
  iovec iov{.iov_base = d.bytes.data(), .iov_len = d.bytes.size()};
  // Room for exactly one in_pktinfo control message, aligned as cmsghdr requires.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n = recvmsg(fd_, &msg, 0);
  if (n < 0) return std::nullopt;
  d.bytes.resize(static_cast<size_t>(n));
  char text[INET_ADDRSTRLEN];
  // When no IP_PKTINFO message is attached, destination stays empty.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.destination = inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
    }
  }
  d.source = std::string(inet_ntop(AF_INET, &from.sin_addr, text, sizeof text)) + ":" +
             std::to_string(ntohs(from.sin_port));
  return d;
}

}  // namespace quillmere::testing
