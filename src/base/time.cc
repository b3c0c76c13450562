/*
 * Formats, parses and converts system-clock times as RFC 3339 UTC text and Unix seconds, and words
 * durations for log lines. FormatWith splits the nanosecond count into floored seconds and a
 * non-negative fraction, then gets the civil date from std::chrono's calendar types. ParseRFC3339
 * checks the fixed-width layout with Digits, applies the zone offset, and pins results beyond the
 * clock's span to its min() or max(), as FromUnixSeconds does too. No state is shared between
 * calls.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <algorithm>

namespace quillmere::base {

namespace {

using namespace std::chrono;

std::string FormatWith(WallTime t, bool nanos) {
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a negative remainder is moved up into [0, 1e9) by borrowing
  // a second: -1.5 s gives secs -1 and frac -500000000, which become secs -2 and frac 500000000.
  if (frac < 0) frac += 1'000'000'000, secs -= 1;
  // The day is floored as well: secs -2 gives (-2 - 86399) / 86400 = -1, that is 1969-12-31, and
  // sod = -2 + 86400 = 86398, shown as 23:59:58.
  sys_days day{days{secs >= 0 ? secs / 86400 : (secs - 86399) / 86400}};
  int64_t sod = secs - day.time_since_epoch().count() * 86400;
  year_month_day ymd{day};
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), sod / 3600, sod / 60 % 60, sod % 60);
  // A zero fraction prints no dot at all; otherwise the nine padded digits lose their trailing
  // zeros, so 500000000 ns is written as ".5".
  if (nanos && frac) {
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  out += 'Z';
  return out;
}

// The whole seconds at the clock's ends. A time at or beyond them is pinned
// to the end: one with a fraction added could not be held.
constexpr int64_t kMaxSecs = duration_cast<seconds>(system_clock::duration::max()).count();
constexpr int64_t kMinSecs = duration_cast<seconds>(system_clock::duration::min()).count();

// Reads exactly n ASCII digits starting at `at`; false if the text is too short or any byte is not
// a digit, with `out` possibly half written.
bool Digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(WallTime t) { return FormatWith(t, false); }
std::string FormatRFC3339Nano(WallTime t) { return FormatWith(t, true); }

Result<WallTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Error::New(fmt::format("parsing time \"{}\" as RFC 3339", s)); };
  int y, mo, d, h, mi, se;
  // Digits does its own bounds check, and the size of at least 20 guarantees that every fixed
  // position up to 19 exists plus one byte for the zone.
  if (!Digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d) || s[10] != 'T' || !Digits(s, 11, 2, h) || s[13] != ':' ||
      !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se)) {
    return bad();
  }
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  // ymd.ok() refuses impossible dates such as February 30; a seconds field of 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return bad();
  size_t i = 19;
  int64_t frac = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    size_t n = i - start;
    // One to nine digits; a shorter fraction is scaled to nanoseconds, so ".5" becomes 5 and then
    // 500000000.
    if (n == 0 || n > 9) return bad();
    for (size_t k = start; k < i; ++k) frac = frac * 10 + (s[k] - '0');
    for (size_t k = n; k < 9; ++k) frac *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    // The offset must be exactly sign, two digits, colon, two digits; the i + 3 check keeps the
    // colon lookup inside the text.
    if (!Digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' ||
        !Digits(s, i + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    // The offset is subtracted from the local time: "12:00:00+02:00" gives 7200, so the result is
    // 10:00:00Z.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  // Any byte left after the zone makes the whole text invalid.
  if (i != s.size()) return bad();
  int64_t secs =
      int64_t(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + se - offset;
  // Years 0000-9999 are valid text, but the clock's nanosecond count only
  // spans about 1678-2261; converting further out would overflow.
  if (secs >= kMaxSecs) return WallTime::max();
  if (secs <= kMinSecs) return WallTime::min();
  return WallTime(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(frac)));
}

int64_t UnixSeconds(WallTime t) {
  // The cast truncates toward zero, so a negative time with a fraction is moved down one more
  // second: -0.5 s gives 0 - 1 = -1.
  return duration_cast<seconds>(t.time_since_epoch()).count() -
         (t.time_since_epoch() % seconds(1) < system_clock::duration::zero() ? 1 : 0);
}

WallTime FromUnixSeconds(int64_t s) {
  if (s >= kMaxSecs) return WallTime::max();
  if (s <= kMinSecs) return WallTime::min();
  return WallTime(duration_cast<system_clock::duration>(seconds(s)));
}

std::string FormatDuration(nanoseconds d) {
  d = std::max(d, nanoseconds::zero());
  if (d < seconds(1)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  // Rounds half up at 500 ms: 1.5 s gives "2s" and 59.6 s gives 60, printed as "1m0s". Below one
  // second the milliseconds are truncated, and a negative wait prints "0ms".
  int64_t s = duration_cast<seconds>(d).count() + (d % seconds(1) >= milliseconds(500) ? 1 : 0);
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
}

}  // namespace quillmere::base
