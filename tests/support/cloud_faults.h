// Cloud failures beyond the answers FakeCloud gives: a loopback port where
// nothing listens, answers that break the JSON or the client's size bound,
// and a network namespace of the test's own in which a name lookup fails
// without a packet leaving the host.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

// An HTTPS server on 127.0.0.1 (certificate from `ca`) whose every answer
// is a status line and headers announcing a body that never comes: the
// connection stays open, silent, until the server stops.
class StallingCloud {
 public:
  StallingCloud(TestCA& ca, int status);
  ~StallingCloud();  // Stop()
  StallingCloud(const StallingCloud&) = delete;
  StallingCloud& operator=(const StallingCloud&) = delete;

  std::string base_url() const;
  size_t requests() const { return requests_; }
  // Releases the stalled answers and stops serving. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::atomic<size_t> requests_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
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
