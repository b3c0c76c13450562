#include "wakeconfirm/probe.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace quillmere::wakeconfirm {

namespace {

bool Answer(int err) { return err == 0 || err == ECONNREFUSED; }

}  // namespace

Probe::Probe(const std::array<uint8_t, 4>& ip, uint16_t port)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
  if (!fd_.valid()) return;
  // An accepted connection is reset when the probe goes rather than closed
  // politely: the host keeps nothing of it.
  linger off{.l_onoff = 1, .l_linger = 0};
  (void)::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &off, sizeof off);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  std::memcpy(&dst.sin_addr, ip.data(), 4);
  int rc = ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
  if (rc == 0 || Answer(errno)) {
    state_ = State::kAnswered;
  } else if (errno == EINPROGRESS) {
    state_ = State::kPending;
  }
}

void Probe::Settle() {
  if (state_ != State::kPending) return;
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  // Still connecting (a spurious report): left pending.
  if (err == 0) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    if (::getpeername(fd_.get(), reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return;
  }
  state_ = Answer(err) ? State::kAnswered : State::kSilent;
}

}  // namespace quillmere::wakeconfirm
