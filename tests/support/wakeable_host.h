// A sleeping computer on a LAN namespace made by the test: an interface
// whose MAC is the computer's, and no address while it sleeps, so nothing
// answers for it. It watches every frame on that interface: a magic packet
// for its MAC wakes it (after a delay, or never) by adding its address, so
// that the kernel answers ARP and TCP for it from then on. It also counts
// the TCP connection attempts addressed to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace quillmere::testing {

struct SeenPacket {
  std::vector<uint8_t> payload;  // the UDP payload
  std::string destination;       // "a.b.c.d:port"
};

class WakeableHost {
 public:
  // Watches `dev` in `lan`. `cidr` ("10.77.0.9/24") is added `wakeAfter`
  // after the first magic packet for the interface's MAC; never when absent.
  // Throws std::runtime_error when it cannot watch.
  WakeableHost(const NetNamespace& lan, std::string dev, std::string cidr,
               std::optional<std::chrono::milliseconds> wakeAfter);
  ~WakeableHost();
  WakeableHost(const WakeableHost&) = delete;
  WakeableHost& operator=(const WakeableHost&) = delete;

  // Magic packets for its MAC seen so far (password bytes included).
  std::vector<SeenPacket> MagicPackets();
  // TCP SYNs (connection attempts) to its address seen so far.
  int Syns();
  // Whether, and when, it woke.
  std::optional<std::chrono::steady_clock::time_point> WokeAt();

 private:
  void Watch();

  const NetNamespace& lan_;
  std::string dev_, cidr_, ip_;
  std::optional<std::chrono::milliseconds> wakeAfter_;
  std::vector<uint8_t> mac_;
  int sock_ = -1, stop_ = -1;
  std::mutex mu_;
  std::vector<SeenPacket> magic_;
  int syns_ = 0;
  std::optional<std::chrono::steady_clock::time_point> woke_;
  std::thread watcher_, waker_;
};

}  // namespace quillmere::testing
