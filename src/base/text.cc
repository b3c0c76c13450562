/*
 * Decodes UTF-8 one code point at a time and builds display helpers on it. DecodeRune returns a
 * code point with its byte length, or U+FFFD with length 1 and valid false for any malformed byte,
 * so callers step over bad bytes one by one. appendEscaped (behind Quote and EscapeNonPrintable),
 * TrimSpace and IsPrint work on those runes, while TruncateUTF8 steps back over continuation bytes
 * itself. Hex encoding, hex decoding and AsciiLower work on plain bytes.
 */
#include "base/text.h"

namespace quillmere::base {

Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  if (c < 0x80) return {c, 1, true};
  size_t n;
  char32_t cp;
  char32_t min;
  // Leads 0xC0 and 0xC1 could only give overlong forms below 0x80, and leads above 0xF4 code
  // points past 0x10FFFF. E.g. C3 A9 gives (0x03<<6)|0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1, false};
  }
  // A sequence cut off by the end of the text is invalid.
  if (i + n > s.size()) return {0xFFFD, 1, false};
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return {0xFFFD, 1, false};
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  // min rejects overlong encodings, e.g. E0 80 80 decodes to 0, below 0x800; UTF-16 surrogates are
  // rejected too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1, false};
  return {cp, n, true};
}

bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // C1 controls 0x80 to 0x9F, the no-break space and the soft hyphen.
  if (r < 0xA0 || r == 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || r == 0x180E || r == 0x061C || (r >= 0x0600 && r <= 0x0605) || r == 0x06DD ||
      r == 0x070F) {
    return false;
  }
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  // The mask catches the last two code points of every plane, e.g. U+1FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE || (r >= 0xFDD0 && r <= 0xFDEF)) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors supplement, private use planes
  return true;
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Quote's escapes; `quoting` also escapes the quote and the backslash.
void appendEscaped(std::string& out, std::string_view s, bool quoting) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    // A malformed byte is written as \x with two lower-case digits, e.g. a lone 0xFF becomes \xff,
    // and the scan moves one byte on.
    if (!r.valid) {
      uint8_t c = static_cast<uint8_t>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      i += 1;
      continue;
    }
    char32_t c = r.cp;
    switch (c) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      case '\\':
      case '"':
        if (quoting) out += '\\';
        out += static_cast<char>(c);
        break;
      default:
        if (IsPrint(c)) {
          // Printable runes keep their original bytes.
          out.append(s.substr(i, r.len));
        } else if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          int digits = c > 0xFFFF ? 8 : 4;
          out += digits == 8 ? "\\U" : "\\u";
          for (int k = digits - 1; k >= 0; --k) out += kHex[(c >> (4 * k)) & 15];
        }
    }
    i += r.len;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string EscapeNonPrintable(std::string_view s) {
  std::string out;
  appendEscaped(out, s, false);
  return out;
}

std::string_view TruncateUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  // Step back over continuation bytes to the start of the cut sequence.
  while (end > 0 && max - end < 3 && (static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) --end;
  // Still on a continuation byte after three steps: the text is not UTF-8 there, so cut at max.
  if ((static_cast<uint8_t>(s[end]) & 0xC0) == 0x80) end = max;  // not UTF-8 anyway
  return s.substr(0, end);
}

std::string QuoteCapped(std::string_view s, size_t max) {
  std::string_view kept = TruncateUTF8(s, max);
  std::string out = Quote(kept);
  // The ellipsis goes after the closing quote, and only when something was cut.
  if (kept.size() < s.size()) out += "...";
  return out;
}

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) {
  return HexEncode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<std::vector<uint8_t>> HexDecode(std::string_view hex) {
  // An odd length is refused; empty text gives an empty vector.
  if (hex.size() % 2) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = val(hex[2 * i]), lo = val(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

namespace {
bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The typographic spaces U+2000 to U+200A.
      return r >= 0x2000 && r <= 0x200A;
  }
}
}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    Rune r = DecodeRune(s, start);
    if (!r.valid || !IsSpaceRune(r.cp)) break;
    start += r.len;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    size_t k = end - 1;
    while (k > start && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80 && end - k < 4) --k;
    Rune r = DecodeRune(s, k);
    // If the bytes before end do not form one whole valid rune, trimming stops there.
    if (!r.valid || k + r.len != end || !IsSpaceRune(r.cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Empty text counts as lower-case hex.
bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace quillmere::base
