// The one place where a magic packet leaves this computer.
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>

#include "base/unique_fd.h"
#include "wol/wol.h"

namespace quillmere::wol {
namespace {

// The system's text for an errno value, in the lower-case form log readers
// know from other tools ("network is unreachable").
std::string ErrnoText(int err) {
  char buf[128];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace

base::Error sendDatagram(const IPv4& ip, uint16_t port, std::span<const uint8_t> packet) {
  base::UniqueFd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return base::Error::New("socket: " + ErrnoText(errno));

  // The kernel refuses a broadcast destination at connect time unless the
  // socket may broadcast, so this comes first.
  int on = 1;
  if (setsockopt(sock.get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return base::Error::New("setsockopt SO_BROADCAST: " + ErrnoText(errno));
  }

  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  std::memcpy(&dst.sin_addr, ip.data(), 4);
  if (connect(sock.get(), reinterpret_cast<const sockaddr*>(&dst), sizeof dst) != 0) {
    return base::Error::New(ErrnoText(errno));
  }

  timeval deadline{.tv_sec = 2, .tv_usec = 0};
  if (setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline) != 0) {
    return base::Error::New("setsockopt SO_SNDTIMEO: " + ErrnoText(errno));
  }

  ssize_t n;
  do {
    n = send(sock.get(), packet.data(), packet.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return base::Error::New("i/o timeout");
    return base::Error::New(ErrnoText(err));
  }
  if (static_cast<size_t>(n) != packet.size()) return base::Error::New("short write");
  return {};
}

}  // namespace quillmere::wol
