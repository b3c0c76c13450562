#include "base/secret.h"

#include <openssl/crypto.h>

namespace quillmere::base {
namespace {

// The whole storage of `s`, the short-string buffer inside the object
// included, then empty.
template <class S>
void WipeStorage(S& s) noexcept {
  Wipe(s.data(), s.capacity());
  s.clear();
}

}  // namespace

Secret::Secret(std::string&& from) : s_(from.data(), from.size()) { WipeStorage(from); }

Secret::Secret(WipingString&& from) noexcept : s_(std::move(from)) { WipeStorage(from); }

// A moved string leaves its short-string bytes where they were.
Secret::Secret(Secret&& other) noexcept : s_(std::move(other.s_)) { WipeStorage(other.s_); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    clear();
    s_ = std::move(other.s_);
    WipeStorage(other.s_);
  }
  return *this;
}

void Secret::clear() noexcept { WipeStorage(s_); }

bool Secret::Equal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace quillmere::base
