// The reconnection back-off on a virtual clock: when the window starts
// again, when a session counts as contested, and the pair of computers on
// one binding that the contest is for.
#include "transport/backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::transport {
namespace {

using namespace std::chrono_literals;
using Clock = Backoff::Clock;
using End = Backoff::End;

const Backoff::Timing kTiming{30s, 600s, 60s};

// Always the longest wait a window allows.
class LongestWait : public base::Rand {
 public:
  LongestWait() : Rand(0) {}
  int64_t UpTo(int64_t n) override { return n; }
};

// Connections that each live `lived` and end `how`, one after the other;
// the waits before each reconnection, in seconds, and the contest state at
// the end.
struct Waits {
  std::vector<int> waits;
  bool contested;
};
Waits Connections(std::vector<std::pair<std::chrono::seconds, End>> lives) {
  LongestWait longest;
  Backoff b(kTiming);
  Clock::time_point t{};
  Waits run;
  for (auto [lived, how] : lives) {
    b.Accepted(t);
    t += lived;
    b.Ended(t, how);
    Clock::duration wait = b.NextDelay(longest);
    run.waits.push_back(
        static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()));
    t += wait;
  }
  run.contested = b.contested();
  return run;
}

TEST(Backoff, OnlyAProvenConnectionStartsTheWindowAgain) {
  const auto kDropped = End::kDropped, kOurs = End::kOurs, kUnanswered = End::kUnanswered;
  struct Case {
    const char* name;
    std::vector<std::pair<std::chrono::seconds, End>> lives;
    std::vector<int> waits;
    bool contested;
  } cases[] = {
      {"each lived a minute", {{60s, kOurs}, {60s, kOurs}, {60s, kOurs}}, {30, 30, 30}, false},
      {"each refused at once",
       {{1s, kOurs}, {1s, kOurs}, {1s, kOurs}, {1s, kOurs}},
       {30, 60, 120, 240},
       false},
      {"unanswered pings are not a rival",
       {{5s, kUnanswered}, {5s, kUnanswered}, {5s, kUnanswered}},
       {30, 60, 120},
       false},
      // Three drops in a row: at least three doublings from then on.
      {"dropped at once",
       {{1s, kDropped}, {1s, kDropped}, {1s, kDropped}, {1s, kDropped}},
       {30, 60, 240, 480},
       true},
      {"a run broken by another ending",
       {{1s, kDropped}, {1s, kDropped}, {1s, kOurs}, {1s, kDropped}},
       {30, 60, 120, 240},
       false},
      // While contested a minute proves nothing; outliving the longest wait does.
      {"contested, then a minute",
       {{1s, kDropped}, {1s, kDropped}, {1s, kDropped}, {60s, kDropped}},
       {30, 60, 240, 480},
       true},
      {"contested, then eleven minutes",
       {{1s, kDropped}, {1s, kDropped}, {1s, kDropped}, {660s, kDropped}},
       {30, 60, 240, 30},
       false},
  };
  for (const Case& c : cases) {
    Waits run = Connections(c.lives);
    EXPECT_EQ(run.waits, c.waits) << c.name;
    EXPECT_EQ(run.contested, c.contested) << c.name;
  }
}

TEST(Backoff, ContestEndsOnceTheConnectionHeldLongEnough) {
  LongestWait longest;
  Backoff b(kTiming);
  Clock::time_point t{};
  for (int i = 0; i < Backoff::kContestLosses; ++i) {
    b.Accepted(t);
    b.Ended(t += 1s, End::kDropped);
  }
  ASSERT_TRUE(b.contested());
  b.Accepted(t);
  EXPECT_FALSE(b.Settle(t + 659s));
  EXPECT_TRUE(b.Settle(t + 660s));
  EXPECT_FALSE(b.contested());
  b.Ended(t + 661s, End::kDropped);
  EXPECT_EQ(b.NextDelay(longest), Clock::duration(30s));
}

// Two computers on one binding for ten virtual minutes, for many draws of
// the waits: the broker gives the session to the newest connection and
// drops the other. The first computer held the session for hours, or both
// started together.
TEST(Backoff, TwoComputersOnOneBinding) {
  struct Computer {
    Backoff backoff{kTiming};
    std::optional<Clock::duration> next;  // reconnection due
    bool noticed = false;
  };
  int worst = 0;
  for (bool heldForHours : {true, false}) {
    for (uint64_t seed = 1; seed <= 2000; ++seed) {
      base::Rand rand(seed);
      Computer pc[2];
      const Clock::time_point t0{};
      int holder = 0;
      pc[0].backoff.Accepted(t0 - (heldForHours ? 5h : 0h));
      pc[1].next = heldForHours ? 0s : 1s;
      int late = 0;
      for (;;) {
        int who = !pc[0].next || (pc[1].next && *pc[1].next < *pc[0].next) ? 1 : 0;
        Clock::duration now = *pc[who].next;
        if (now > 10min) break;
        pc[who].next.reset();
        pc[who].backoff.Accepted(t0 + now);
        if (now > 3min) ++late;
        Computer& other = pc[holder];
        if (holder != who) {
          if (other.backoff.Ended(t0 + now, End::kDropped)) other.noticed = true;
          other.next = now + other.backoff.NextDelay(rand);
        }
        holder = who;
      }
      worst = std::max(worst, late);
      ASSERT_TRUE(pc[0].noticed && pc[1].noticed) << "seed " << seed << " " << heldForHours;
    }
  }
  // At most one connection every two minutes after the first three.
  EXPECT_LE(worst, 3);
}

}  // namespace
}  // namespace quillmere::transport
