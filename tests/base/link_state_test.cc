/*
 * Checks that LinkStateName and ParseLinkState round-trip each of the four states. Parsing must be
 * exact: other case, surrounding whitespace, prefixes and embedded NULs all give nullopt.
 */
#include "base/link_state.h"

#include <gtest/gtest.h>

namespace quillmere::base {
namespace {

TEST(LinkState, EachStateHasOneWordAndOnlyThoseWordsParse) {
  const struct {
    LinkState state;
    std::string_view name;
  } kStates[] = {
      {LinkState::kUnlinked, "unlinked"},
      {LinkState::kPairing, "pairing"},
      {LinkState::kLinked, "linked"},
      {LinkState::kInvalid, "invalid"},
  };
  for (const auto& c : kStates) {
    EXPECT_EQ(LinkStateName(c.state), c.name);
    EXPECT_EQ(ParseLinkState(c.name), c.state) << c.name;
  }
  // The last entry is nine bytes ending in a NUL, so a parser that stopped at the NUL would
  // wrongly read it as "unlinked".
  const std::string_view kOthers[] = {"",        "Linked",  "LINKED",
                                      " linked", "linked ", "linked\n",
                                      "link",    "paired",  std::string_view("unlinked\0", 9)};
  for (std::string_view other : kOthers) {
    EXPECT_EQ(ParseLinkState(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace quillmere::base
