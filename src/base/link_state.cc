#include "base/link_state.h"

#include <limits>
#include <type_traits>

namespace quillmere::base {

std::string_view LinkStateName(LinkState state) {
  switch (state) {
    case LinkState::kUnlinked:
      return "unlinked";
    case LinkState::kPairing:
      return "pairing";
    case LinkState::kLinked:
      return "linked";
    case LinkState::kInvalid:
      return "invalid";
  }
  return "";
}

std::optional<LinkState> ParseLinkState(std::string_view name) {
  // Every value of the underlying type is tried, so a state added to the
  // switch above is parsed without a second list to keep in step.
  using U = std::underlying_type_t<LinkState>;
  for (unsigned i = 0; i <= std::numeric_limits<U>::max(); ++i) {
    auto state = static_cast<LinkState>(i);
    std::string_view n = LinkStateName(state);
    if (!n.empty() && n == name) return state;
  }
  return std::nullopt;
}

}  // namespace quillmere::base
