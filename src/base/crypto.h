// Hashes, HMAC and the system's cryptographic random source (OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillmere::base {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::string_view data);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
Sha256Digest HmacSha256(std::string_view key, std::string_view message);

// Fills `out` from the operating system's random source.
Error RandomBytes(std::span<uint8_t> out);

// Constant-time equality of two equally long buffers.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Overwrites memory that held a secret.
void Wipe(void* p, size_t n);
inline void Wipe(std::string& s) { Wipe(s.data(), s.size()); }
inline void Wipe(std::vector<uint8_t>& v) { Wipe(v.data(), v.size()); }

}  // namespace quillmere::base
