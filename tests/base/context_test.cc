#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "support/ok.h"

namespace quillmere::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_gc] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(Is(grandchild.Err(), ErrCanceled));
  cancel_parent();
  EXPECT_TRUE(Is(parent.Err(), ErrCanceled));
}

TEST(Context, DeadlineEndsWaitsAndCallbacks) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  std::promise<void> fired;
  Registration reg = ctx.OnDone([&] { fired.set_value(); });
  EXPECT_TRUE(Is(ctx.Wait(), ErrDeadlineExceeded));
  EXPECT_GE(Clock::now(), *ctx.Deadline());
  // Callbacks run right after the waiters are woken, on the timer's thread.
  EXPECT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  // A child of an expired parent is born expired, with the parent's reason.
  auto [child, c2] = WithCancel(ctx);
  EXPECT_TRUE(Is(child.Err(), ErrDeadlineExceeded));
  // The earlier deadline wins.
  auto [late, c3] = WithTimeout(ctx, 1h);
  EXPECT_EQ(late.Deadline(), ctx.Deadline());
}

TEST(Context, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  EXPECT_OK(ctx.Sleep(1ms));
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto start = Clock::now();
  EXPECT_TRUE(Is(ctx.Sleep(10s), ErrCanceled));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST(Context, WaitForEndsOnPredicateOrCancel) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    {
      std::lock_guard g(mu);
      ready = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock lk(mu);
    EXPECT_OK(ctx.WaitFor(cv, lk, [&] { return ready; }));
  }
  std::jthread t2([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  std::unique_lock lk(mu);
  EXPECT_TRUE(Is(ctx.WaitFor(cv, lk, [] { return false; }), ErrCanceled));
}

TEST(Context, RegistrationResetStopsCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int calls = 0;
  {
    Registration r = ctx.OnDone([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
  Registration late = ctx.OnDone([&] { ++calls; });  // already done: runs at once
  EXPECT_EQ(calls, 1);
}

// A deadline context derived while another thread ends its parent: the
// parent's callback finishes the child during the derivation. Each child
// still ends, canceled by its parent; under ThreadSanitizer this also checks
// that the derivation reads the child's state under its lock.
TEST(Context, DeriveWithDeadlineWhileParentEnds) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel_parent] = WithCancel(Context::Background());
    std::thread canceller([c = cancel_parent] { c(); });
    std::vector<std::pair<Context, CancelFunc>> children;
    for (int i = 0; i < 20; ++i) children.push_back(WithTimeout(parent, 1h));
    canceller.join();
    for (auto& [child, cancel] : children) {
      EXPECT_TRUE(child.Done());
      EXPECT_TRUE(Is(child.Err(), ErrCanceled));
      cancel();
    }
  }
}

TEST(Signal, FiresOnce) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  s.Fire();
  s.Fire();
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.context().Done());
}

}  // namespace
}  // namespace quillmere::base
