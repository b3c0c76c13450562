// Owners of secret bytes (tokens, keys, decrypted envelopes): memory that
// held a secret is overwritten before it goes back to the allocator, on
// every way out, without the code that handles the secret having to say so.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto.h"

namespace quillmere::base {

// Hands out memory like std::allocator and overwrites each block before
// giving it back, so a container that grows or shrinks leaves no copy of its
// old contents behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A string whose heap blocks are wiped when freed. Its short-string storage
// lives inside the object: an owner that may hold a short secret wipes that
// itself (Secret does).
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// One secret value. Move-only: a copy is made on purpose with Clone(). The
// bytes are wiped when the value is destroyed, assigned over, cleared or
// moved from. It cannot be printed or converted to a string; view() hands
// out the bytes for the moment they are needed.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view bytes) : s_(bytes.data(), bytes.size()) {}
  explicit Secret(const char* bytes) : Secret(std::string_view(bytes)) {}
  // Copies the bytes and wipes `from`, whose buffer the secret cannot own.
  explicit Secret(std::string&& from);
  explicit Secret(WipingString&& from) noexcept;

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { clear(); }

  Secret Clone() const { return Secret(view()); }

  std::string_view view() const { return s_; }
  const char* data() const { return s_.data(); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  // Wipes the bytes; the secret is empty afterwards.
  void clear() noexcept;

  // Constant time in the bytes compared (a length difference shows).
  friend bool operator==(const Secret& a, const Secret& b) { return Equal(a.view(), b.view()); }
  friend bool operator==(const Secret& a, std::string_view b) { return Equal(a.view(), b); }

 private:
  static bool Equal(std::string_view a, std::string_view b);
  WipingString s_;
};

}  // namespace quillmere::base
