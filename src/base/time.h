// RFC 3339 times: whole seconds in the store's files, up to nine fractional
// digits (trailing zeros dropped) in events; both always UTC with suffix Z.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::base {

using WallTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z" (fraction truncated).
std::string FormatRFC3339(WallTime t);
// "2006-01-02T15:04:05.123456789Z" with trailing zeros and a bare dot dropped.
std::string FormatRFC3339Nano(WallTime t);
// Accepts a fraction of up to nine digits and "Z" or a numeric offset.
// Times beyond WallTime's range (about 1678-2261) give its min() or max().
Result<WallTime> ParseRFC3339(std::string_view s);

// Whole seconds since the epoch, rounded down.
int64_t UnixSeconds(WallTime t);
// A time given in Unix seconds. Beyond WallTime's range (a cloud's "never
// expires" of 9999-12-31, say) it gives WallTime's max() or min(), never a
// wrapped-around time.
WallTime FromUnixSeconds(int64_t s);

// A wait for log lines: "250ms" below a second, else rounded to whole
// seconds as "45s", "10m0s", "13h2m5s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace quillmere::base
