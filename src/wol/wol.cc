#include "wol/wol.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>

#include "base/text.h"

namespace quillmere::wol {

const base::Error ErrInvalidMAC = base::Error::New("wol: MAC invalido");
const base::Error ErrNoBroadcastAddress =
    base::Error::New("wol: nenhum endereco de broadcast disponivel");

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits at s[at], followed by `sep` (when given) unless they end
// the text.
std::optional<uint8_t> HexPair(std::string_view s, size_t at, std::optional<char> sep) {
  if (at + 2 > s.size()) return std::nullopt;
  int hi = HexDigit(s[at]), lo = HexDigit(s[at + 1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  if (sep && at + 2 < s.size() && s[at + 2] != *sep) return std::nullopt;
  return static_cast<uint8_t>(hi << 4 | lo);
}

bool UsableLength(size_t n) { return n == 6 || n == 8 || n == 20; }

// The hardware-address notations an administrator is likely to paste:
// 00:11:22:33:44:55, 00-11-22-33-44-55 and 0011.2233.4455 (also the 8- and
// 20-byte forms of each), so that the length check can report what it saw.
std::optional<std::vector<uint8_t>> ParseHardwareAddr(std::string_view s) {
  if (s.size() < 14) return std::nullopt;
  std::vector<uint8_t> out;
  if (s[2] == ':' || s[2] == '-') {
    if ((s.size() + 1) % 3 != 0) return std::nullopt;
    size_t n = (s.size() + 1) / 3;
    if (!UsableLength(n)) return std::nullopt;
    for (size_t i = 0; i < n; ++i) {
      auto b = HexPair(s, 3 * i, s[2]);
      if (!b) return std::nullopt;
      out.push_back(*b);
    }
    return out;
  }
  if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    size_t n = 2 * (s.size() + 1) / 5;
    if (!UsableLength(n)) return std::nullopt;
    for (size_t i = 0; i < n; i += 2) {
      size_t at = 5 * (i / 2);
      auto hi = HexPair(s, at, std::nullopt);
      auto lo = HexPair(s, at + 2, '.');
      if (!hi || !lo) return std::nullopt;
      out.push_back(*hi);
      out.push_back(*lo);
    }
    return out;
  }
  return std::nullopt;
}

struct Prefix {
  std::vector<uint8_t> network;  // 4 or 16 bytes, host bits cleared
  std::vector<uint8_t> mask;     // same length
};

// "address/bits" where the address is dotted IPv4 or IPv6 text (no zone).
// The mask has the length of the address as written, so an IPv4-mapped IPv6
// prefix keeps a 16-byte mask.
base::Result<Prefix> ParseCIDR(std::string_view s) {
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
    if (n > 128) return invalid();
  }
  if (n > static_cast<int>(ip.size()) * 8) return invalid();
  Prefix p;
  p.mask.assign(ip.size(), 0);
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
    off = 12;
  } else {
    return std::nullopt;
  }
  return IPv4{ip[off], ip[off + 1], ip[off + 2], ip[off + 3]};
}

}  // namespace

base::Result<std::vector<uint8_t>> MagicPacket(std::string_view mac) {
  auto hw = ParseHardwareAddr(base::TrimSpace(mac));
  if (!hw) return ErrInvalidMAC;
  if (hw->size() != 6)
    return base::Errorf("{}: esperado 6 octetos, obtido {}", ErrInvalidMAC, hw->size());
  std::vector<uint8_t> packet(6, 0xFF);
  packet.reserve(kPacketSize);
  for (int i = 0; i < 16; ++i) packet.insert(packet.end(), hw->begin(), hw->end());
  return packet;
}

base::Result<IPv4> BroadcastAddr(std::string_view cidr) {
  auto prefix = ParseCIDR(base::TrimSpace(cidr));
  if (!prefix.ok())
    return base::Errorf("wol: CIDR invalido {}: {}", base::Quote(cidr), prefix.error());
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
                                        bool includeLimitedBroadcast, const DatagramSender& send) {
  Result result;
  auto packet = MagicPacket(mac);
  if (!packet.ok()) return {std::move(result), packet.error()};

  std::vector<IPv4> targets;
  for (const std::string& cidr : cidrs) {
    auto addr = BroadcastAddr(cidr);
    if (!addr.ok()) {
      result.Failed[cidr] = addr.error();
      continue;
    }
    targets.push_back(*addr);
  }
  if (includeLimitedBroadcast) targets.push_back({255, 255, 255, 255});

  std::set<std::string> handled;
  int attempts = 0;
  for (const IPv4& ip : targets) {
    std::string text = AddrText(ip, kPort);
    if (!handled.insert(text).second) continue;
    ++attempts;
    if (base::Error err = send(ip, kPort, *packet)) {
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
  return sendWith(mac, cidrs, includeLimitedBroadcast, sendDatagram);
}

}  // namespace quillmere::wol
