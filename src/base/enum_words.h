// The parsing half of an enum whose words cross a wire or the disk. Each
// such enum has one name function, a switch that names every value with no
// default (so a new value fails the build until it has its word); its
// parser is this, so there is no second list to keep in step.
#pragma once

#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace quillmere::base {

// The value of E whose `name` is `word`, trying every value of E's
// underlying type (a one-byte type, so at most 256); nullopt for a word no
// value has (case and white space count). `name` gives "" for a number that
// is no value.
template <class E>
std::optional<E> ParseWord(std::string_view word, std::string_view (*name)(E)) {
  using U = std::underlying_type_t<E>;
  static_assert(sizeof(U) == 1, "ParseWord tries every value of the underlying type");
  for (unsigned i = 0; i <= std::numeric_limits<U>::max(); ++i) {
    auto value = static_cast<E>(i);
    std::string_view n = name(value);
    if (!n.empty() && n == word) return value;
  }
  return std::nullopt;
}

}  // namespace quillmere::base
