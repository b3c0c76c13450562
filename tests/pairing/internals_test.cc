// The pure pieces of the pairing client: the refusal error value, jitter and
// the poll wait.
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "pairing/internal.h"
#include "pairing/pairing.h"
#include "pairing/platform.h"
#include "support/ok.h"

namespace quillmere::pairing {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// With a code the message reads "pairing: <code> (HTTP <status>)"; with an empty code only the
// status is shown.
TEST(PairingError, MessageAndRecovery) {
  Error with_code{"invalid_grant", 400};
  EXPECT_EQ(with_code.Message(), "pairing: invalid_grant (HTTP 400)");
  Error without{"", 302};
  EXPECT_EQ(without.Message(), "pairing: HTTP 302");

  // Found again through wrapping and joining, code and status intact.
  base::Error err =
      base::Join({base::Errorf("outer: {}", with_code.ToError()), base::Error::New("other")});
  EXPECT_EQ(err.Message(), "outer: pairing: invalid_grant (HTTP 400)\nother");
  // AsError digs through both the Errorf wrapping and the Join to recover the structured value.
  auto found = AsError(err);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Code, "invalid_grant");
  EXPECT_EQ(found->StatusCode, 400);

  // A code containing a space comes back intact, so the value travels inside the error rather than
  // being parsed back from its text.
  found = AsError(Error{"two words", 503}.ToError());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Code, "two words");
  EXPECT_EQ(found->StatusCode, 503);
  found = AsError(without.ToError());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Code, "");
  EXPECT_EQ(found->StatusCode, 302);

  // A plain error with identical text is not a pairing error, and an empty error yields nothing
  // either.
  EXPECT_FALSE(AsError(base::Error::New("pairing: HTTP 400")));
  EXPECT_FALSE(AsError(base::Error()));
}

// Builds a result with only the status set and asks whether polling should stop on it.
bool Terminal(const char* status) {
  PollResult r;
  r.Status = status;
  return r.IsTerminal();
}

TEST(PollResult, TerminalStatuses) {
  for (const char* s :
       {"approved", "access_denied", "expired_token", "invalid_grant", "temporarily_unavailable"}) {
    EXPECT_TRUE(Terminal(s)) << s;
  }
  // Matching is exact and case-sensitive: "Approved", the empty status and the still-waiting
  // statuses keep polling.
  for (const char* s : {"", "authorization_pending", "slow_down", "Approved", "pending"}) {
    EXPECT_FALSE(Terminal(s)) << s;
  }
}

// Installs a jitter source that always draws `pick(n)`.
class FixedJitter {
 public:
  // Copies the current platform and replaces only random_below, so every other hook keeps its
  // value while this object lives.
  explicit FixedJitter(std::function<int64_t(int64_t)> pick) : scoped_(Make(std::move(pick))) {}

 private:
  static Platform Make(std::function<int64_t(int64_t)> pick) {
    Platform p = CurrentPlatform();
    p.random_below = std::move(pick);
    return p;
  }
  ScopedPlatform scoped_;
};

TEST(WithJitter, AddsUpToATenth) {
  int64_t asked = -1;
  {
    FixedJitter top([&](int64_t n) {
      asked = n;
      // Returning n - 1 is the largest draw random_below(n) can give, so this exercises the top of
      // the range.
      return n - 1;
    });
    EXPECT_EQ(withJitter(seconds(12)), milliseconds(13200));
    // For 12 s the tenth is 1200 ms, i.e. 1 200 000 000 ns; asking for a draw below that plus one
    // lets it reach the full tenth, giving 12 s + 1.2 s = 13.2 s.
    EXPECT_EQ(asked, milliseconds(1200) / nanoseconds(1) + 1);
  }
  {
    FixedJitter none([](int64_t) { return 0; });
    EXPECT_EQ(withJitter(seconds(5)), seconds(5));
  }
  // Too short to jitter, or not positive: unchanged, and no draw at all.
  FixedJitter never([](int64_t) -> int64_t {
    ADD_FAILURE() << "drew";
    return 0;
  });
  // A tenth of 9 ns is below one nanosecond, so there is nothing to add; zero and negative
  // durations are likewise returned as they are.
  EXPECT_EQ(withJitter(nanoseconds(9)), nanoseconds(9));
  EXPECT_EQ(withJitter(nanoseconds(0)), nanoseconds(0));
  EXPECT_EQ(withJitter(-seconds(1)), -seconds(1));
}

TEST(WithJitter, BuiltInSourceStaysInRange) {
  for (int i = 0; i < 200; ++i) {
    // The built-in source must keep each of 200 draws within the 0 to 500 ms tenth of 5 s.
    nanoseconds d = withJitter(seconds(5));
    EXPECT_GE(d, seconds(5));
    EXPECT_LE(d, milliseconds(5500));
  }
}

TEST(WaitForPoll, HookReplacesTheTimerAndReportsTheContext) {
  nanoseconds got{};
  // The hook receives the wait unchanged, with no jitter applied inside waitForPoll, and no real
  // time passes.
  EXPECT_OK(waitForPoll(base::Context::Background(), seconds(30), [&](nanoseconds d) { got = d; }));
  EXPECT_EQ(got, seconds(30));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The context is checked after the hook returns, so cancelling during the hook turns the wait
  // into ErrCanceled.
  base::Error err = waitForPoll(ctx, seconds(30), [&](nanoseconds) { cancel(); });
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
}

TEST(WaitForPoll, TimerEndsWithTheContext) {
  // With no hook a real timer runs, and a 20 ms wait completes normally.
  EXPECT_OK(waitForPoll(base::Context::Background(), milliseconds(20), nullptr));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  base::Error err = waitForPoll(ctx, seconds(30), nullptr);
  t.join();
  EXPECT_TRUE(base::Is(err, base::ErrCanceled));
  // A 30 s wait cut short by the cancel at about 50 ms must finish well within 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(5));
}

}  // namespace
}  // namespace quillmere::pairing
