// The spread source: reproducible from a seed, uniform over the whole range
// asked for, and a period spread that never goes below its nominal value.
#include "base/rand.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/time.h"

namespace quillmere::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Always the lowest or always the highest draw.
class EdgeRand : public Rand {
 public:
  explicit EdgeRand(bool high) : Rand(0), high_(high) {}
  int64_t UpTo(int64_t n) override { return high_ && n > 0 ? n : 0; }

 private:
  bool high_;
};

TEST(Rand, SeedFixesTheSequenceAndDrawsCoverTheRangeEvenly) {
  Rand a(42), b(42), c(43);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    int64_t x = a.UpTo(1'000'000);
    EXPECT_EQ(x, b.UpTo(1'000'000));
    differs |= x != c.UpTo(1'000'000);
  }
  EXPECT_TRUE(differs);

  // Both ends of [0, n] come up, each value about as often as the others.
  std::vector<int> seen(5);
  for (int i = 0; i < 50'000; ++i) {
    int64_t x = a.UpTo(4);
    ASSERT_GE(x, 0);
    ASSERT_LE(x, 4);
    ++seen[x];
  }
  for (int n : seen) EXPECT_NEAR(n, 10'000, 600);

  EXPECT_EQ(a.UpTo(0), 0);
  EXPECT_EQ(a.UpTo(-7), 0);
  for (int i = 0; i < 100; ++i) EXPECT_GE(a.UpTo(std::numeric_limits<int64_t>::max()), 0);
}

TEST(Rand, SharedAcrossThreads) {
  Rand r(7);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10'000; ++i) EXPECT_LE(r.UpTo(9), 9);
    });
  }
  for (auto& t : threads) t.join();
}

TEST(Rand, ScopedProcessRandInstallsAndRestores) {
  Rand& before = ProcessRand();
  EdgeRand high(true);
  {
    ScopedProcessRand scoped(high);
    EXPECT_EQ(&ProcessRand(), &high);
    EXPECT_EQ(ProcessRand().UpTo(9), 9);
  }
  EXPECT_EQ(&ProcessRand(), &before);
}

TEST(WithSpread, NominalIsTheFloorAndATenthTheMost) {
  EdgeRand low(false), high(true);
  struct Case {
    nanoseconds d, least, most;
  } cases[] = {
      {30s, 30s, 33s},
      {12h, 12h, 13h + 12min},
      {nanoseconds(10), nanoseconds(10), nanoseconds(11)},
      // Too short to have a tenth, or not positive: unchanged.
      {nanoseconds(9), nanoseconds(9), nanoseconds(9)},
      {0s, 0s, 0s},
      {-5s, -5s, -5s},
      // The top of the range saturates instead of wrapping.
      {nanoseconds::max(), nanoseconds::max(), nanoseconds::max()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithSpread(c.d, low), c.least) << c.d.count();
    EXPECT_EQ(WithSpread(c.d, high), c.most) << c.d.count();
  }
  EXPECT_EQ(UniformUpTo(20s, low), 0s);
  EXPECT_EQ(UniformUpTo(20s, high), 20s);
  EXPECT_EQ(UniformUpTo(-1s, high), 0s);
}

TEST(LogLimiter, BurstThenOnePerIntervalCountingWhatItHeld) {
  using Clock = LogLimiter::Clock;
  LogLimiter limit(2, 10min);
  Clock::time_point t0{};
  EXPECT_EQ(limit.Allow(t0), 0);
  EXPECT_EQ(limit.Allow(t0 + 1s), 0);
  EXPECT_EQ(limit.Allow(t0 + 2s), std::nullopt);
  EXPECT_EQ(limit.Allow(t0 + 5min), std::nullopt);
  EXPECT_EQ(limit.Allow(t0 + 10min), std::nullopt);
  EXPECT_EQ(limit.Allow(t0 + 10min + 1s), 3);  // ten minutes after the last line
  EXPECT_EQ(limit.Allow(t0 + 11min), std::nullopt);
  // A new run has its burst again, and forgets what the last one held.
  limit.Reset();
  EXPECT_EQ(limit.Allow(t0 + 12min), 0);
  EXPECT_EQ(limit.Allow(t0 + 12min), 0);
  EXPECT_EQ(limit.Allow(t0 + 12min), std::nullopt);
}

TEST(FormatDuration, ShortAndRounded) {
  struct Case {
    nanoseconds d;
    const char* want;
  } cases[] = {
      {250ms, "250ms"},   {0s, "0ms"},
      {-3s, "0ms"},       {1s, "1s"},
      {31'499ms, "31s"},  {31'500ms, "32s"},
      {59'600ms, "1m0s"}, {10min, "10m0s"},
      {12h, "12h0m0s"},   {13h + 2min + 5s, "13h2m5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace quillmere::base
