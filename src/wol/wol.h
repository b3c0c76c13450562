// Wake-on-LAN: the magic packet for a MAC address, sent once by UDP to the
// directed broadcast address of each given IPv4 subnet.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/secret.h"

namespace quillmere::wol {

extern const base::Error ErrInvalidMAC;          // "wol: MAC invalido"
extern const base::Error ErrNoBroadcastAddress;  // "wol: nenhum endereco de broadcast disponivel"

// Every magic packet goes to this UDP port unless a target's settings name 7.
constexpr uint16_t kPort = 9;
constexpr size_t kPacketSize = 102;
// A SecureOn password: appended to the packet.
constexpr size_t kPasswordSize = 6;

using IPv4 = std::array<uint8_t, 4>;

// The outcome of one Send.
struct Result {
  // Destinations written, as "a.b.c.d:9", in the order they were sent.
  std::vector<std::string> Sent;
  // Per failure: a subnet text (as given) that yielded no broadcast address,
  // or a destination text whose send failed.
  std::map<std::string, base::Error> Failed;

  // One line for the log: enviado=[...] and, when something failed,
  // falhou=[key(message) ...].
  std::string Summary() const;
};

// Six 0xFF bytes and the MAC repeated 16 times. The MAC is written as pairs
// of hex digits separated by ":" or "-", or as groups of four separated by
// "."; anything else, or an address of other than 6 bytes, fails with an
// error matching ErrInvalidMAC.
base::Result<std::vector<uint8_t>> MagicPacket(std::string_view mac);

// The directed broadcast address of an IPv4 subnet in CIDR notation (a /32
// yields the address itself).
base::Result<IPv4> BroadcastAddr(std::string_view cidr);

// Sends the magic packet for `mac` once to the broadcast address of each
// subnet (and to 255.255.255.255 when asked), never twice to the same
// destination. The error is set only for an unusable MAC or when there was
// no destination at all (ErrNoBroadcastAddress); failed sends are in the
// Result.
std::pair<Result, base::Error> Send(std::string_view mac, const std::vector<std::string>& cidrs,
                                    bool includeLimitedBroadcast);

// What one target's settings change in a wake.
struct SendOptions {
  // Sent to after the subnets' broadcast addresses: the host's own address,
  // or its subnet's directed broadcast when a router lies in between.
  std::vector<IPv4> extra;
  uint16_t port = kPort;
  // kPasswordSize bytes appended to the packet, or empty.
  base::Secret password;
  // Asked before each destination; an error keeps the packet from it and
  // is recorded in Failed under the destination.
  std::function<base::Error(const IPv4& ip)> admit;
};

// Send with the target's options.
std::pair<Result, base::Error> Send(std::string_view mac, const std::vector<std::string>& cidrs,
                                    bool includeLimitedBroadcast, const SendOptions& options);

// Writes one datagram to one destination.
using DatagramSender =
    std::function<base::Error(const IPv4& ip, uint16_t port, std::span<const uint8_t> packet)>;

// Send with the single-datagram operation supplied by the caller.
std::pair<Result, base::Error> sendWith(std::string_view mac, const std::vector<std::string>& cidrs,
                                        bool includeLimitedBroadcast, const DatagramSender& send,
                                        const SendOptions& options = {});

// The real single-datagram send: a fresh IPv4 UDP socket allowed to
// broadcast, connected to the destination, one write bounded by 2 seconds.
base::Error sendDatagram(const IPv4& ip, uint16_t port, std::span<const uint8_t> packet);

// "a.b.c.d:port".
std::string AddrText(const IPv4& ip, uint16_t port);

}  // namespace quillmere::wol
