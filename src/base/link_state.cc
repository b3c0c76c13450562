/*
 * Converts LinkState to and from its words. Parsing hands the lookup to ParseWord, with
 * LinkStateName as the naming function.
 */
#include "base/link_state.h"

#include "base/enum_words.h"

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
  return ParseWord(name, LinkStateName);
}

}  // namespace quillmere::base
