// A cloud's Retry-After as the client reads it: whatever the header holds
// and whenever it is read, the wait is never negative nor beyond its bound,
// and a date that parses is the same instant when written again in each of
// the three HTTP date forms.
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "check.h"
#include "cloud/http_client.h"
#include "cloud/http_date.h"
#include "input.h"

using namespace quillmere;
using namespace std::chrono;

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A decimal number of seconds, saturated; anything else is 0.
int64_t Seconds(const std::string& s) {
  bool negative = !s.empty() && s[0] == '-';
  int64_t v = 0;
  for (size_t i = negative ? 1 : 0; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) break;
    v = v * 10 + (s[i] - '0');
  }
  return negative ? -v : v;
}

struct Parts {
  year_month_day ymd;
  weekday wd;
  hh_mm_ss<seconds> time;
};

Parts Split(base::WallTime t) {
  auto day = floor<days>(t);
  return {year_month_day(day), weekday(day), hh_mm_ss<seconds>(floor<seconds>(t - day))};
}

std::string Imf(const Parts& p) {
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[p.wd.c_encoding()],
                     unsigned(p.ymd.day()), kMonths[unsigned(p.ymd.month()) - 1], int(p.ymd.year()),
                     p.time.hours().count(), p.time.minutes().count(), p.time.seconds().count());
}

std::string Rfc850(const Parts& p) {
  return fmt::format("{}, {:02}-{}-{:02} {:02}:{:02}:{:02} GMT", kLongDays[p.wd.c_encoding()],
                     unsigned(p.ymd.day()), kMonths[unsigned(p.ymd.month()) - 1],
                     int(p.ymd.year()) % 100, p.time.hours().count(), p.time.minutes().count(),
                     p.time.seconds().count());
}

std::string Asctime(const Parts& p) {
  return fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {:04}", kDays[p.wd.c_encoding()],
                     kMonths[unsigned(p.ymd.month()) - 1], unsigned(p.ymd.day()),
                     p.time.hours().count(), p.time.minutes().count(), p.time.seconds().count(),
                     int(p.ymd.year()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Line 1: the time of reading in Unix seconds; line 2: the answer's
  // status; the rest: the Retry-After header as received.
  fuzz::Input in(data, size);
  const base::WallTime now = base::FromUnixSeconds(Seconds(in.Line()));
  cloud::HttpResponse resp;
  resp.status = static_cast<int>(Seconds(in.Line()) % 1000);
  resp.retry_after = in.Rest();

  std::optional<seconds> wait = cloud::RetryAfter(resp, now);
  FUZZ_CHECK(!wait || cloud::Paced(resp));
  FUZZ_CHECK(!wait || (*wait >= seconds(0) && *wait <= seconds(1'000'000'000)));

  std::optional<base::WallTime> at = cloud::ParseHttpDate(*resp.retry_after, now);
  if (!at || *at == base::WallTime::max() || *at == base::WallTime::min()) return 0;
  FUZZ_CHECK(*at == floor<seconds>(*at));
  Parts p = Split(*at);
  FUZZ_CHECK(cloud::ParseHttpDate(Imf(p), now) == at);
  FUZZ_CHECK(cloud::ParseHttpDate(Asctime(p), now) == at);
  // The two-digit year comes back only from within the century around now.
  int y = int(p.ymd.year()), current = int(year_month_day(floor<days>(now)).year());
  if (y > current - 50 && y <= current + 50) FUZZ_CHECK(cloud::ParseHttpDate(Rfc850(p), now) == at);
  return 0;
}
