// Small text helpers shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::base {

// The text in double quotes with Go-style backslash escapes (the "%q" of
// messages): printable characters as they are, \a \b \f \n \r \t \v \\ \",
// other control bytes and invalid UTF-8 bytes as \xNN, other non-printable
// characters as \uNNNN or \UNNNNNNNN.
std::string Quote(std::string_view s);
// The same escapes for what is not printable, with everything printable
// (quote and backslash included) left as it is and no quotes around: how
// outside text is shown on a terminal.
std::string EscapeNonPrintable(std::string_view s);
// Go's unicode.IsPrint for the characters an agent meets: everything that is
// not a control, a format character, a separator other than ASCII space,
// private use or a noncharacter.
bool IsPrint(char32_t r);

// Quote() of at most `max` bytes of `s` (cut between characters), followed by
// "..." when something was cut: outside values in log lines stay short
// whatever the sender put in them.
std::string QuoteCapped(std::string_view s, size_t max);

// At most `max` bytes of `s`, cut so that no UTF-8 sequence is split.
std::string_view TruncateUTF8(std::string_view s, size_t max);

// Lower-case hexadecimal.
std::string HexEncode(std::span<const uint8_t> bytes);
std::string HexEncode(std::string_view bytes);
// Either letter case; nullopt on odd length or a non-hexadecimal character.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view hex);

// White space as Go's strings.TrimSpace sees it (ASCII and Unicode spaces).
std::string_view TrimSpace(std::string_view s);
std::string AsciiLower(std::string_view s);
bool IsLowerHex(std::string_view s);

// Decodes one UTF-8 sequence at s[i]; returns the code point and its length,
// or nullopt (length 1 to skip) for an invalid byte.
struct Rune {
  char32_t cp;
  size_t len;
  bool valid;
};
Rune DecodeRune(std::string_view s, size_t i);

}  // namespace quillmere::base
