/*
 * Thin wrappers over OpenSSL's one-shot SHA-256 and HMAC, the kernel's getrandom, OpenSSL's
 * constant-time compare and its memory cleanse. The functions share no state and call nothing of
 * each other except Sha256Hex, which hex-encodes Sha256's digest.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "base/text.h"

namespace quillmere::base {

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return d;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Digest HmacSha256(std::string_view key, std::string_view message) {
  Sha256Digest d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), d.data(), &len);
  return d;
}

Error RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // With flags 0 getrandom blocks until the kernel pool is ready and may return fewer bytes than
    // asked, so the loop advances by `n` until the span is full; EINTR is retried.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::string("random: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Differing lengths return at once, so timing can reveal only the lengths, not the contents.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Wipe(void* p, size_t n) {
  // A null pointer or zero length does nothing; OPENSSL_cleanse is used because a plain memset of
  // dead memory may be optimized away.
  if (p && n) OPENSSL_cleanse(p, n);
}

}  // namespace quillmere::base
