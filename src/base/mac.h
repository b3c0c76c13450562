// Hardware (MAC) addresses as administrators write them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::base {

using MAC = std::array<uint8_t, 6>;

// 00:11:22:33:44:55, 00-11-22-33-44-55 or 0011.2233.4455 (either letter
// case), also in their 8- and 20-byte lengths so that a caller can say which
// length it saw. Nothing is trimmed; anything else gives nullopt.
std::optional<std::vector<uint8_t>> ParseHardwareAddr(std::string_view s);

// A 6-byte address in one of those notations, white space around it
// trimmed; nullopt for anything else.
std::optional<MAC> ParseMAC(std::string_view s);

// "AA:BB:CC:DD:EE:FF".
std::string FormatMAC(const MAC& mac);

}  // namespace quillmere::base
