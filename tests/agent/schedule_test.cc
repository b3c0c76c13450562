// The daemon's retry and check schedules, drawn many times from a seeded
// source: every wait stays within its bounds, none ever goes below its
// nominal minimum, and the spread is really used.
#include "agent/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "agent/refresh.h"
#include "cloud/agent_api.h"
#include "cloud/http_client.h"
#include "linkmgr/errors.h"

namespace quillmere::agent {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Each Spread comes from 20,000 draws. ExpectCovers wants the extremes within 1% of each bound, so
// fewer draws would make those checks lean more on the seed.
constexpr int kDraws = 20'000;

struct Spread {
  // Both ends start at the opposite extreme, so the first draw sets least and most alike.
  nanoseconds least = nanoseconds::max(), most = nanoseconds::min();
};

Spread Draw(const std::function<nanoseconds(base::Rand&)>& wait) {
  // Each call gets a fresh source with the same seed, so every case sees the same sequence and a
  // failure repeats exactly.
  base::Rand rand(2024);
  Spread s;
  for (int i = 0; i < kDraws; ++i) {
    nanoseconds d = wait(rand);
    s.least = std::min(s.least, d);
    s.most = std::max(s.most, d);
  }
  return s;
}

// Every draw lies in [low, high], and the draws reach within 1% of the
// range from either end.
void ExpectCovers(const Spread& s, nanoseconds low, nanoseconds high, const std::string& what) {
  SCOPED_TRACE(what);
  EXPECT_GE(s.least, low);
  EXPECT_LE(s.most, high);
  // For the connection retry the range is 30s to 33s, so slack is 30ms. The least draw must be at
  // most 30.03s and the most at least 32.97s.
  nanoseconds slack = (high - low) / 100;
  EXPECT_LE(s.least, low + slack);
  EXPECT_GE(s.most, high - slack);
}

TEST(Schedule, PeriodicWaitsKeepTheirPeriodAndSpreadByUpToATenth) {
  struct Case {
    const char* what;
    nanoseconds period;
  } cases[] = {
      {"connection retry", kConnectRetry},
      {"refresh check", kRefreshCheckPeriod},
      {"revocation retry", kRevokeRetryPeriod},
  };
  for (const auto& c : cases) {
    Spread s = Draw([&](base::Rand& r) { return periodicDelay(c.period, r); });
    // The upper bound is the period plus a tenth: the 12h check period gives 12h to 13h12m.
    ExpectCovers(s, c.period, c.period + c.period / 10, c.what);
  }
  EXPECT_EQ(kConnectRetry, 30s);
  EXPECT_EQ(kRefreshCheckPeriod, 12h);
  EXPECT_EQ(kRevokeRetryPeriod, 6h);
}

TEST(Schedule, FirstRefreshCheckWaitsOnlyForADueTokenThatStillWorks) {
  base::WallTime now = base::FromUnixSeconds(1'900'000'000);
  config::Config binding;
  binding.ApiBase = "https://api.example.test";

  // One day ahead of the fixed now is inside the fourteen-day window but not yet past, so the
  // token is due and still works.
  binding.IotTokenExpiresAt = 1'900'000'000 + 86400;  // due, not expired
  Spread due = Draw(
      [&](base::Rand& r) { return firstRefreshCheckDelay(binding, now, kFirstRefreshWindow, r); });
  // Only this case may wait, and its draws must reach from no wait up to 60s.
  ExpectCovers(due, 0s, 60s, "due");

  struct Case {
    const char* what;
    int64_t expiresAt;
  } none[] = {
      {"expired", 1'900'000'000 - 1},
      {"expiring now", 1'900'000'000},
      {"not due", 1'900'000'000 + 30 * 86400},
      {"no expiry", 0},
  };
  for (const auto& c : none) {
    binding.IotTokenExpiresAt = c.expiresAt;
    Spread s = Draw([&](base::Rand& r) {
      return firstRefreshCheckDelay(binding, now, kFirstRefreshWindow, r);
    });
    // A largest draw of 0 means every draw was zero. A token expiring exactly at now counts as
    // expired and gets no wait.
    EXPECT_EQ(s.most, 0s) << c.what;
  }
}

TEST(Schedule, PacedWaitHonoursRetryAfterWithinFloorAndPeriod) {
  struct Case {
    const char* what;
    nanoseconds retryAfter, period, low;
  } cases[] = {
      {"as asked", 120s, 12h, 120s},
      {"none asked: the floor", 0s, 12h, kMinPacedWait},
      {"below the floor", 5s, 6h, kMinPacedWait},
      {"beyond the period: the period", 72h, 12h, 12h},
      {"a period shorter than the floor", 0s, 10s, 10s},
  };
  for (const auto& c : cases) {
    Spread s = Draw([&](base::Rand& r) { return pacedDelay(c.retryAfter, c.period, r); });
    // The low bound is the Retry-After clamped between the floor and the period. For example, 72h
    // against a 12h period gives 12h to 13h12m, and a 10s period below the floor gives 10s to 11s.
    ExpectCovers(s, c.low, c.low + c.low / 10, c.what);
  }
}

TEST(Schedule, RevocationRetryFollowsTheCloudsRetryAfter) {
  // The revoker's error for a paced refusal, and other outcomes.
  cloud::HttpRequest req = cloud::RevokeRequest("https://api.example", "ep", "uninstall", "t", "u");
  base::Error paced =
      base::Join({linkmgr::CodedError("cloud_revoke_http_429"), linkmgr::ErrRevokeOutcomeUnknown,
                  cloud::RetryAfterError(req, 300s)});
  Spread s = Draw([&](base::Rand& r) { return revokeRetryDelay(paced, r); });
  ExpectCovers(s, 300s, 330s, "paced");

  for (const base::Error& err :
       {base::Error(), base::Join({linkmgr::CodedError("cloud_revoke_http_503"),
                                   linkmgr::ErrRevokeOutcomeUnknown})}) {
    Spread p = Draw([&](base::Rand& r) { return revokeRetryDelay(err, r); });
    // With no error, or a 503 without Retry-After, the wait falls back to the 6h period plus up to
    // 36min.
    ExpectCovers(p, 6h, 6h + 36min, err.Message());
  }
}

}  // namespace
}  // namespace quillmere::agent
