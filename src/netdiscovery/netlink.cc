/*
 * Sends one netlink request on a new NETLINK_ROUTE socket, which is closed when the function
 * returns, and reads answers until the request is settled. Each data message goes to the callback.
 * NLMSG_DONE or a zero NLMSG_ERROR ends the exchange with no error, and a nonzero NLMSG_ERROR
 * becomes a failure. NetlinkFailure turns an errno value into an error named by the caller's text.
 */
#include "netdiscovery/netlink.h"

#include <string.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "base/unique_fd.h"

namespace quillmere::netdiscovery {

base::Error NetlinkFailure(std::string_view what, int err) {
  char buf[128];
  return base::Error::New(std::string(what) + ": " + strerror_r(err, buf, sizeof buf));
}

base::Error NetlinkRequest(std::span<const char> request, std::string_view what,
                           const std::function<void(const nlmsghdr&)>& each) {
  base::UniqueFd sock(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock.valid()) return NetlinkFailure("netlink: socket", errno);
  const int fd = sock.get();
  // Whether the request is a dump is read from the caller's own header, so `request` must begin
  // with a complete nlmsghdr.
  const bool dump = reinterpret_cast<const nlmsghdr*>(request.data())->nlmsg_flags & NLM_F_DUMP;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof kernel) < 0) {
    return NetlinkFailure(std::string("netlink: enviar ") + std::string(what), errno);
  }
  // Aligned for the headers read in place; a dump part never exceeds a page.
  alignas(nlmsghdr) char buf[32768];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return NetlinkFailure(std::string("netlink: receber ") + std::string(what), errno);
    }
    // A zero-byte read before DONE or an answer means the exchange ended without settling the
    // request.
    if (n == 0) return base::Error::New("netlink: resposta incompleta a " + std::string(what));
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return {};
      if (h->nlmsg_type == NLMSG_ERROR) {
        const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) return {};  // an acknowledgement
        // The kernel puts a negative errno in nlmsgerr, so it is negated before strerror_r.
        return NetlinkFailure("netlink: " + std::string(what), -e->error);
      }
      each(*h);
      // A request without NLM_F_DUMP ends after its first data message, and any later messages in
      // the same buffer are not handed on.
      if (!dump) return {};
    }
  }
}

}  // namespace quillmere::netdiscovery
