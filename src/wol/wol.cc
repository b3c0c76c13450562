/*
 * Builds the Wake-on-LAN magic packet, turns CIDR text into IPv4 directed broadcast addresses, and
 * sends the packet through a caller-supplied datagram writer. sendWith is the single path. It
 * builds the packet and appends the password. It then gathers destinations: the subnets' broadcast
 * addresses, then the limited broadcast, then the extra addresses. It writes once per distinct
 * "a.b.c.d:port" text. Bad subnets and failed writes go into the Result rather than into the
 * returned error. Both Send overloads only bind sendDatagram as the writer.
 */
#include "wol/wol.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/crypto.h"
#include "base/mac.h"
#include "base/scope_exit.h"
#include "base/text.h"

namespace quillmere::wol {

// These are kept as objects so that errors can be matched against them; MagicPacket wraps
// ErrInvalidMAC in a longer message when the byte count is wrong.
const base::Error ErrInvalidMAC = base::Error::New("wol: MAC invalido");
const base::Error ErrNoBroadcastAddress =
    base::Error::New("wol: nenhum endereco de broadcast disponivel");

namespace {

struct Prefix {
  std::vector<uint8_t> network;  // 4 or 16 bytes, host bits cleared
  std::vector<uint8_t> mask;     // same length
};

// "address/bits" where the address is dotted IPv4 or IPv6 text (no zone).
// The mask has the length of the address as written, so an IPv4-mapped IPv6
// prefix keeps a 16-byte mask.
base::Result<Prefix> ParseCIDR(std::string_view s) {
  // Every failure, whatever its cause, reports the whole input text.
  auto invalid = [&] { return base::Error::New(fmt::format("invalid CIDR address: {}", s)); };
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return invalid();
  std::string addr(s.substr(0, slash));
  std::string_view bits = s.substr(slash + 1);
  std::vector<uint8_t> ip;
  if (addr.find(':') != std::string::npos) {
    ip.resize(16);
    if (inet_pton(AF_INET6, addr.c_str(), ip.data()) != 1) return invalid();
  } else {
    ip.resize(4);
    if (inet_pton(AF_INET, addr.c_str(), ip.data()) != 1) return invalid();
  }
  if (bits.empty()) return invalid();
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return invalid();
    n = n * 10 + (c - '0');
    // Capping at 128 while reading keeps a long run of digits from overflowing n; the exact limit
    // for the address family is checked just below.
    if (n > 128) return invalid();
  }
  if (n > static_cast<int>(ip.size()) * 8) return invalid();
  Prefix p;
  p.mask.assign(ip.size(), 0);
  // Sets the top n bits, most significant first: for /20, bytes 0 and 1 become 0xFF and byte 2
  // becomes 0xF0 (bits 16 to 19).
  for (int i = 0; i < n; ++i) p.mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  p.network = ip;
  for (size_t i = 0; i < ip.size(); ++i) p.network[i] &= p.mask[i];
  return p;
}

// The IPv4 address inside a 4-byte address or an IPv4-mapped IPv6 one.
std::optional<IPv4> To4(const std::vector<uint8_t>& ip) {
  size_t off;
  if (ip.size() == 4) {
    off = 0;
  } else if (ip.size() == 16 &&
             std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
             ip[10] == 0xff && ip[11] == 0xff) {
    // A 16-byte address counts as IPv4 only in the ::ffff:a.b.c.d form: ten zero bytes, two 0xFF
    // bytes, then the four IPv4 bytes starting at offset 12.
    off = 12;
  } else {
    return std::nullopt;
  }
  return IPv4{ip[off], ip[off + 1], ip[off + 2], ip[off + 3]};
}

}  // namespace

base::Result<std::vector<uint8_t>> MagicPacket(std::string_view mac) {
  auto hw = base::ParseHardwareAddr(base::TrimSpace(mac));
  if (!hw) return ErrInvalidMAC;
  if (hw->size() != 6)
    return base::Errorf("{}: esperado 6 octetos, obtido {}", ErrInvalidMAC, hw->size());
  // Six 0xFF bytes plus 16 copies of the 6-byte MAC make 6 + 96 = kPacketSize bytes; the
  // reservation is only a hint, since sendWith may append a password afterwards.
  std::vector<uint8_t> packet(6, 0xFF);
  packet.reserve(kPacketSize);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), hw->begin(), hw->end());
  return packet;
}

base::Result<IPv4> BroadcastAddr(std::string_view cidr) {
  auto prefix = ParseCIDR(base::TrimSpace(cidr));
  if (!prefix.ok())
    return base::Errorf("wol: CIDR invalido {}: {}", base::Quote(cidr), prefix.error());
  // An IPv4-mapped IPv6 prefix passes To4 but is refused by the mask-length check below, so only
  // prefixes written as dotted IPv4 succeed.
  auto net4 = To4(prefix->network);
  if (!net4) return base::Error::New(fmt::format("wol: CIDR nao e IPv4: {}", base::Quote(cidr)));
  if (prefix->mask.size() != 4) {
    return base::Error::New(fmt::format("wol: mascara nao e IPv4: {}", base::Quote(cidr)));
  }
  IPv4 out;
  for (size_t i = 0; i < 4; ++i) out[i] = (*net4)[i] | static_cast<uint8_t>(~prefix->mask[i]);
  return out;
}

std::string AddrText(const IPv4& ip, uint16_t port) {
  return fmt::format("{}.{}.{}.{}:{}", ip[0], ip[1], ip[2], ip[3], port);
}

std::string Result::Summary() const {
  std::string out = "enviado=[";
  for (size_t i = 0; i < Sent.size(); ++i) {
    if (i) out += ' ';
    out += Sent[i];
  }
  out += ']';
  if (!Failed.empty()) {
    out += " falhou=[";
    bool first = true;
    // Failed is a std::map, so failures are listed in key order, not in the order they happened.
    for (const auto& [key, err] : Failed) {
      if (!first) out += ' ';
      first = false;
      out += fmt::format("{}({})", key, err.Message());
    }
    out += ']';
  }
  return out;
}

std::pair<Result, base::Error> sendWith(std::string_view mac, const std::vector<std::string>& cidrs,
                                        bool includeLimitedBroadcast, const DatagramSender& send,
                                        const SendOptions& options) {
  Result result;
  auto packet = MagicPacket(mac);
  if (!packet.ok()) return {std::move(result), packet.error()};
  // The password goes on the wire, so it is in the packet; nowhere else.
  base::ScopeExit wipe([&] { base::Wipe(*packet); });
  packet->insert(packet->end(), options.password.data(),
                 options.password.data() + options.password.size());

  std::vector<IPv4> targets;
  for (const std::string& cidr : cidrs) {
    auto addr = BroadcastAddr(cidr);
    if (!addr.ok()) {
      // A subnet that yields no address is recorded under its text as given and skipped; it does
      // not count as an attempt.
      result.Failed[cidr] = addr.error();
      continue;
    }
    targets.push_back(*addr);
  }
  if (includeLimitedBroadcast) targets.push_back({255, 255, 255, 255});
  targets.insert(targets.end(), options.extra.begin(), options.extra.end());

  std::set<std::string> handled;
  int attempts = 0;
  for (const IPv4& ip : targets) {
    std::string text = AddrText(ip, options.port);
    // Deduplication is by destination text, so two subnets with the same broadcast address, or an
    // extra address equal to one of them, get a single send.
    if (!handled.insert(text).second) continue;
    // Counted before admit and send, so a refused or failed destination still counts; only a list
    // with no destination at all yields ErrNoBroadcastAddress.
    ++attempts;
    base::Error err = options.admit ? options.admit(ip) : base::Error{};
    // The writer is called only when admit allows the destination or no admit is set.
    if (err.ok()) err = send(ip, options.port, *packet);
    if (err) {
      result.Failed[text] = err;
    } else {
      result.Sent.push_back(text);
    }
  }
  if (attempts == 0) return {std::move(result), ErrNoBroadcastAddress};
  return {std::move(result), base::Error{}};
}

std::pair<Result, base::Error> Send(std::string_view mac, const std::vector<std::string>& cidrs,
                                    bool includeLimitedBroadcast) {
  // Uses the default SendOptions: port kPort, no extra addresses, no password and no admit check.
  return sendWith(mac, cidrs, includeLimitedBroadcast, sendDatagram);
}

std::pair<Result, base::Error> Send(std::string_view mac, const std::vector<std::string>& cidrs,
                                    bool includeLimitedBroadcast, const SendOptions& options) {
  return sendWith(mac, cidrs, includeLimitedBroadcast, sendDatagram, options);
}

}  // namespace quillmere::wol
