// Whether a host is up: one TCP connection attempt, answered when the host
// accepts it (SYN-ACK) or refuses it (RST). Never blocks; the caller polls.
#pragma once

#include <array>
#include <cstdint>

#include "base/unique_fd.h"

namespace quillmere::wakeconfirm {

class Probe {
 public:
  enum class State { kPending, kAnswered, kSilent };

  // Starts connecting to ip:port. A socket that cannot even start is silent
  // at once.
  Probe(const std::array<uint8_t, 4>& ip, uint16_t port);

  State state() const { return state_; }
  // Poll it for POLLOUT while pending.
  int fd() const { return fd_.get(); }
  // Reads the outcome once poll(2) has reported the socket.
  void Settle();

 private:
  base::UniqueFd fd_;
  State state_ = State::kSilent;
};

}  // namespace quillmere::wakeconfirm
