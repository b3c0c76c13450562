/*
 * Parses hardware addresses written with colons, dashes or dotted four-digit groups into bytes,
 * and formats six-byte addresses back. ParseHardwareAddr picks the notation from the character at
 * index 2 or 4, derives the byte count from the text length, and accepts only 6, 8 or 20 bytes
 * before reading each pair through HexPair. ParseMAC trims white space and then demands exactly
 * six bytes. FormatMAC writes upper-case colon form, which ParseMAC reads back to the same bytes.
 */
#include "base/mac.h"

#include <fmt/format.h>

#include "base/text.h"

namespace quillmere::base {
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
  // The separator is checked only when a character follows the pair, so the last pair of the text
  // needs none.
  if (sep && at + 2 < s.size() && s[at + 2] != *sep) return std::nullopt;
  return static_cast<uint8_t>(hi << 4 | lo);
}

bool UsableLength(size_t n) { return n == 6 || n == 8 || n == 20; }

}  // namespace

std::optional<std::vector<uint8_t>> ParseHardwareAddr(std::string_view s) {
  // Fourteen is the shortest accepted form (0011.2233.4455), so s[2] and s[4] below are always in
  // range.
  if (s.size() < 14) return std::nullopt;
  std::vector<uint8_t> out;
  if (s[2] == ':' || s[2] == '-') {
    // Each byte takes three characters except the last, e.g. 17 characters give (17+1)/3 = 6
    // bytes.
    if ((s.size() + 1) % 3 != 0) return std::nullopt;
    size_t n = (s.size() + 1) / 3;
    if (!UsableLength(n)) return std::nullopt;
    for (size_t i = 0; i < n; ++i) {
      // The separator seen at s[2] is required everywhere, so a text that mixes colons and dashes
      // is refused.
      auto b = HexPair(s, 3 * i, s[2]);
      if (!b) return std::nullopt;
      out.push_back(*b);
    }
    return out;
  }
  if (s[4] == '.') {
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    // Each five-character group such as "0011." holds two bytes, e.g. 14 characters give 2*15/5 =
    // 6 bytes.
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

std::optional<MAC> ParseMAC(std::string_view s) {
  auto hw = ParseHardwareAddr(TrimSpace(s));
  // Eight- and twenty-byte addresses parse but are refused here.
  if (!hw || hw->size() != 6) return std::nullopt;
  MAC mac;
  std::copy(hw->begin(), hw->end(), mac.begin());
  return mac;
}

std::string FormatMAC(const MAC& m) {
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", m[0], m[1], m[2], m[3], m[4],
                     m[5]);
}

}  // namespace quillmere::base
