// A UDP socket that collects datagrams, and where each one was addressed,
// for tests that check what was sent (magic packets among them). It lives in
// the network namespace of the thread that constructs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

struct Datagram {
  std::vector<uint8_t> bytes;
  std::string destination;  // dotted IPv4 address the sender wrote to
  std::string source;       // "a.b.c.d:port" of the sender
};

class DatagramCatcher {
 public:
  // Binds `address` ("0.0.0.0" catches broadcasts too) and `port`. Throws
  // std::runtime_error when that fails.
  DatagramCatcher(const std::string& address, uint16_t port);
  ~DatagramCatcher();
  DatagramCatcher(const DatagramCatcher&) = delete;
  DatagramCatcher& operator=(const DatagramCatcher&) = delete;

  // The next datagram, or nullopt when none arrives within `timeout`.
  std::optional<Datagram> Next(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace quillmere::testing
