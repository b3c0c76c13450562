// The link state: what the daemon reports of its binding on the control
// channel and what state.json records of it. Inside the program it is this
// enum; the words exist only where it crosses a wire or the disk.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::base {

// A switch over these names every value and has no default, so a new state
// does not compile until each place that branches on it decides what it
// means there.
enum class LinkState : std::uint8_t {
  kUnlinked,
  kPairing,
  kLinked,
  kInvalid,
};

// "unlinked", "pairing", "linked", "invalid".
std::string_view LinkStateName(LinkState state);

// The state a word names; nullopt for any other text (case and white space
// count).
std::optional<LinkState> ParseLinkState(std::string_view name);

}  // namespace quillmere::base
