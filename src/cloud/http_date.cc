#include "cloud/http_date.h"

#include <array>
#include <chrono>
#include <cstdint>

namespace quillmere::cloud {

namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Reads the text from the front; each step consumes what it matched.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool Lit(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  bool Peek(char c) const { return !s_.empty() && s_.front() == c; }
  // Exactly `n` decimal digits.
  bool Num(size_t n, int& out) {
    if (s_.size() < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) {
      if (s_[i] < '0' || s_[i] > '9') return false;
      out = out * 10 + (s_[i] - '0');
    }
    s_.remove_prefix(n);
    return true;
  }
  // One of `names`; its index + 1 in `out`.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& out) {
    for (size_t i = 0; i < N; ++i) {
      if (Lit(names[i])) {
        out = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }
  bool Done() const { return s_.empty(); }

 private:
  std::string_view s_;
};

bool TimeOfDay(Reader& r, Fields& f) {
  return r.Num(2, f.hour) && r.Lit(":") && r.Num(2, f.minute) && r.Lit(":") && r.Num(2, f.second);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool ImfFixdate(std::string_view s, Fields& f) {
  Reader r(s);
  int weekday = 0;
  return r.Name(kDays, weekday) && r.Lit(", ") && r.Num(2, f.day) && r.Lit(" ") &&
         r.Name(kMonths, f.month) && r.Lit(" ") && r.Num(4, f.year) && r.Lit(" ") &&
         TimeOfDay(r, f) && r.Lit(" GMT") && r.Done();
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; the year is read from its last two
// digits.
bool Rfc850(std::string_view s, Fields& f) {
  Reader r(s);
  int weekday = 0;
  return r.Name(kLongDays, weekday) && r.Lit(", ") && r.Num(2, f.day) && r.Lit("-") &&
         r.Name(kMonths, f.month) && r.Lit("-") && r.Num(2, f.year) && r.Lit(" ") &&
         TimeOfDay(r, f) && r.Lit(" GMT") && r.Done();
}

// "Sun Nov  6 08:49:37 1994", the day also as two digits.
bool Asctime(std::string_view s, Fields& f) {
  Reader r(s);
  int weekday = 0;
  if (!r.Name(kDays, weekday) || !r.Lit(" ") || !r.Name(kMonths, f.month) || !r.Lit(" ")) {
    return false;
  }
  bool day = r.Peek(' ') ? r.Lit(" ") && r.Num(1, f.day) : r.Num(2, f.day);
  return day && r.Lit(" ") && TimeOfDay(r, f) && r.Lit(" ") && r.Num(4, f.year) && r.Done();
}

// RFC 9110: a two-digit year that would lie more than 50 years ahead is the
// most recent past year with those digits. Judged by whole years.
int FullYear(int twoDigits, base::WallTime now) {
  int current = int(year_month_day(floor<days>(now)).year());
  int y = current - current % 100 + twoDigits;
  if (y > current + 50) return y - 100;
  if (y <= current - 50) return y + 100;
  return y;
}

}  // namespace

std::optional<base::WallTime> ParseHttpDate(std::string_view text, base::WallTime now) {
  Fields f;
  if (Rfc850(text, f)) {
    f.year = FullYear(f.year, now);
  } else if (!ImfFixdate(text, f) && !Asctime(text, f)) {
    return std::nullopt;
  }
  year_month_day ymd{year(f.year), month(unsigned(f.month)), day(unsigned(f.day))};
  if (!ymd.ok() || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  // In whole seconds, which hold every four-digit year; only the conversion
  // to WallTime could overflow, and FromUnixSeconds pins it to the range.
  int64_t secs = int64_t(sys_days(ymd).time_since_epoch().count()) * 86400 + f.hour * 3600 +
                 f.minute * 60 + f.second;
  return base::FromUnixSeconds(secs);
}

}  // namespace quillmere::cloud
