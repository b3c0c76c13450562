/*
 * Implements RawClient over a blocking Unix stream socket. The constructor connects once and
 * leaves fd_ at -1 on failure, Send loops until all bytes are sent, and ReadLine serves lines from
 * buf_, reading more only when no line feed is buffered.
 */
#include "raw_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quillmere::testing {

RawClient::RawClient(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // At most one byte less than sun_path is copied, so the zeroed array keeps its terminating NUL;
  // a longer path is cut short.
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns sending to a closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

std::optional<std::string> RawClient::ReadLine(int timeout_ms) {
  for (;;) {
    auto lf = buf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      return line;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) == 0) return "<timeout>";
    char chunk[4096];
    ssize_t n = ::read(fd_, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // At end of stream, leftover bytes with no line feed come back as a last line; e.g. buffered
      // "abc" returns "abc", and the next call returns nullopt.
      if (buf_.empty()) return std::nullopt;
      return std::exchange(buf_, {});
    }
    buf_.append(chunk, size_t(n));
  }
}

}  // namespace quillmere::testing
