// The text nlohmann's parser reads, as bytes of a type of our own. Besides
// the string buffer of the document type, its lexer keeps a copy of the token
// it is reading (for its error messages) in a std::vector of the input's
// character type, which does not take the document's allocator; with
// JsonByte that vector's memory is wiped like everything else the parser
// frees. For the parsers in base/json.cc and config/durable.cc.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string_view>
#include <type_traits>

#include "base/crypto.h"

namespace quillmere::base {

enum class JsonByte : unsigned char {};

// Walks `text` as JsonBytes and remembers in *high how far the parser read,
// so that whatever follows a value can be examined in place.
struct JsonByteIter {
  using iterator_category = std::forward_iterator_tag;
  using value_type = JsonByte;
  using difference_type = std::ptrdiff_t;
  using pointer = const JsonByte*;
  using reference = JsonByte;
  const char* p = nullptr;
  const char** high = nullptr;
  JsonByte operator*() const { return static_cast<JsonByte>(*p); }
  JsonByteIter& operator++() {
    ++p;
    if (high != nullptr && p > *high) *high = p;
    return *this;
  }
  JsonByteIter operator++(int) {
    JsonByteIter old = *this;
    ++*this;
    return old;
  }
  bool operator==(const JsonByteIter& o) const { return p == o.p; }
};

}  // namespace quillmere::base

// The lexer's std::vector<JsonByte> takes its memory here; what it gives
// back is wiped first.
template <>
struct std::allocator<quillmere::base::JsonByte> {
  using value_type = quillmere::base::JsonByte;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using propagate_on_container_move_assignment = std::true_type;
  using is_always_equal = std::true_type;
  allocator() noexcept = default;
  template <class U>
  allocator(const allocator<U>&) noexcept {}
  value_type* allocate(size_t n) { return static_cast<value_type*>(::operator new(n)); }
  void deallocate(value_type* p, size_t n) noexcept {
    quillmere::base::Wipe(p, n);
    // Unsized: clang declares the sized form only with -fsized-deallocation.
    ::operator delete(p);
  }
  friend bool operator==(const allocator&, const allocator&) noexcept { return true; }
};
