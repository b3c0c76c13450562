// Cloud failures beyond the answers FakeCloud gives: a loopback port where
// nothing listens, answers that break the JSON or the client's size bound,
// and a network namespace of the test's own in which a name lookup fails
// without a packet leaving the host.
#pragma once

#include <cstddef>
#include <string>

#include "support/fake_cloud.h"

namespace quillmere::testing {

// A loopback port that is bound but never listens: connecting is refused.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// `good` (a JSON object answer) without its last byte: an object that never
// closes.
FakeAnswer Truncated(const FakeAnswer& good);

// `good` (a non-empty JSON object answer) with a string member of `pad`
// bytes put first, so that every prefix a bounded reader keeps ends inside
// that string.
FakeAnswer Padded(const FakeAnswer& good, size_t pad);

// Moves the calling thread into a new network namespace whose only
// interface, loopback, is up. Threads and child processes it starts later
// share it, so a name lookup there fails at once (the configured name
// server is unreachable) and nothing can reach a real interface. False, with
// the reason in *why, when it cannot.
bool EnterPrivateLoopbackNetwork(std::string* why);

}  // namespace quillmere::testing
