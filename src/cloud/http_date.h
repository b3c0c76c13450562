// HTTP dates (RFC 9110 section 5.6.7), as a cloud's Retry-After may carry
// one. A recipient must read all three forms, though servers send only the
// first today:
//   IMF-fixdate  "Sun, 06 Nov 1994 08:49:37 GMT"
//   RFC 850      "Sunday, 06-Nov-94 08:49:37 GMT"  (obsolete, two-digit year)
//   asctime      "Sun Nov  6 08:49:37 1994"        (obsolete)
#pragma once

#include <optional>
#include <string_view>

#include "base/time.h"

namespace quillmere::cloud {

// The instant `text` names in any of the three forms; nullopt for anything
// else (letter case, spacing and names exactly as the grammar has them; the
// day name is not checked against the date). A date beyond WallTime's range
// (about 1678-2261) gives its max() or min(), never a wrapped-around time.
// The RFC 850 form's two-digit year is the year with those digits that lies
// at most 50 years after `now`'s year; a later one is the most recent past
// year with those digits.
std::optional<base::WallTime> ParseHttpDate(std::string_view text, base::WallTime now);

}  // namespace quillmere::cloud
