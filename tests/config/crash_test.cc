// Crash safety of a binding replacement: every file step of a promotion is
// made to fail, or the process is killed just before it, and recovery must
// then leave exactly the previous or exactly the new binding.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>

#include "config/durable.h"
#include "config/store_linux.h"
#include "step_hooks.h"
#include "store_test_util.h"

namespace quillmere::config {
namespace {

using testutil::Exists;
using testutil::StepFn;

// This matrix steps through renames, removes and syncs; the transaction
// matrix steps through writes too.
StoreHooks StepHooks(StepFn before) { return testutil::StepHooks(std::move(before), false); }

enum class Outcome { kPrevious, kNew, kBroken };

const char* Name(Outcome o) {
  return o == Outcome::kPrevious ? "previous" : o == Outcome::kNew ? "new" : "broken";
}

class PromotionCrash : public ::testing::TestWithParam<bool> {
 protected:
  bool firstBinding() const { return GetParam(); }

  // A store holding the previous binding (unless first) with the new one
  // staged by this very store value.
  std::unique_ptr<LinuxStore> Setup(const testutil::ScratchDir& tmp) {
    ScopedStoreHooks crypto(testutil::FakeCryptoHooks());
    auto store = std::make_unique<LinuxStore>(tmp.path().string());
    if (!firstBinding()) {
      Config old = previous_;
      EXPECT_FALSE(store->Save(&old));
    }
    Config next = next_;
    EXPECT_FALSE(store->SaveStaging(&next));
    return store;
  }

  bool NoLeftovers(const LinuxStore& s) {
    for (const std::string& p :
         {s.statePath() + ".new", s.credentialsPath() + ".new", s.statePath() + ".prev",
          s.credentialsPath() + ".prev", s.journalPath()}) {
      if (Exists(p)) {
        ADD_FAILURE() << "left behind: " << p;
        return false;
      }
    }
    return true;
  }

  // What Load finds without running recovery.
  Outcome LoadOnly(const LinuxStore& s) {
    ScopedStoreHooks crypto(testutil::FakeCryptoHooks());
    LoadResult r = s.Load();
    if (r.err || !r.config) return Outcome::kBroken;
    if (*r.config == next_) return Outcome::kNew;
    if (firstBinding() ? r.noLocalState : *r.config == previous_) return Outcome::kPrevious;
    return Outcome::kBroken;
  }

  // Start-up on the directory as a fresh process would find it.
  Outcome RecoverAndLoad(const testutil::ScratchDir& tmp) {
    ScopedStoreHooks crypto(testutil::FakeCryptoHooks());
    LinuxStore fresh(tmp.path().string());
    base::Error err = fresh.RecoverPendingTransaction();
    EXPECT_FALSE(err) << err.Message();
    Outcome o = LoadOnly(fresh);
    EXPECT_NE(o, Outcome::kBroken);
    EXPECT_TRUE(NoLeftovers(fresh));
    EXPECT_FALSE(fresh.RecoverPendingTransaction()) << "second recovery";
    EXPECT_EQ(LoadOnly(fresh), o);
    return o;
  }

  // The hooked steps of a clean promotion, in order.
  std::vector<std::string> CleanPromotionSteps() {
    testutil::ScratchDir tmp;
    auto store = Setup(tmp);
    std::vector<std::string> steps;
    ScopedStoreHooks hooks(StepHooks([&](const std::string& s) {
      steps.push_back(s);
      return base::Error();
    }));
    EXPECT_FALSE(store->Promote());
    return steps;
  }

  static bool CrashBeforeStep(int n, const std::function<void()>& body) {
    return testutil::CrashBeforeStep(n, false, body);
  }

  Config previous_ = testutil::SampleConfig("old");
  Config next_ = testutil::SampleConfig("new");
};

TEST_P(PromotionCrash, CleanPromotionReplacesTheBinding) {
  testutil::ScratchDir tmp;
  auto store = Setup(tmp);
  ASSERT_FALSE(store->Promote());
  EXPECT_TRUE(NoLeftovers(*store));
  EXPECT_EQ(LoadOnly(*store), Outcome::kNew);
}

// Each rename, remove and directory sync of Promote fails in turn: once, or
// from then on (a disk that went away), so that the rollback fails too.
TEST_P(PromotionCrash, EveryFailingStepLeavesPreviousOrNew) {
  std::vector<std::string> steps = CleanPromotionSteps();
  ASSERT_GE(steps.size(), 10u);
  for (bool persistent : {false, true}) {
    for (size_t i = 1; i <= steps.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << (persistent ? "failing from" : "failing only")
                                        << " step " << i << " (" << steps[i - 1] << ")");
      testutil::ScratchDir tmp;
      auto store = Setup(tmp);
      base::Error injected = base::Error::New("injected failure");
      base::Error err;
      {
        size_t count = 0;
        ScopedStoreHooks hooks(StepHooks([&](const std::string&) -> base::Error {
          ++count;
          if (count == i || (persistent && count > i)) return injected;
          return {};
        }));
        err = store->Promote();
      }
      bool pending =
          base::Is(err, ErrPromotionOutcomeUnknown) || base::Is(err, ErrPromotionRecoveryPending);
      if (err && !pending) {
        // Rolled back in place: the previous binding is live, nothing left.
        EXPECT_TRUE(base::Is(err, injected)) << err.Message();
        EXPECT_EQ(LoadOnly(*store), Outcome::kPrevious) << err.Message();
        EXPECT_TRUE(NoLeftovers(*store));
      }
      Outcome o = RecoverAndLoad(tmp);
      if (!err) {
        EXPECT_EQ(o, Outcome::kNew) << Name(o);
      } else if (!pending) {
        EXPECT_EQ(o, Outcome::kPrevious) << Name(o);
      }
      // The staged pair must not survive as something a later Promote takes.
      EXPECT_TRUE(store->Promote()) << "a second Promote without staging";
    }
  }
}

// The process dies before each hooked step of Save (staging and promotion);
// then, from each such state, recovery itself dies before each of its steps,
// and a final start-up must still settle on one binding.
TEST_P(PromotionCrash, KilledAtEveryStepIncludingDuringRecovery) {
  std::vector<std::string> steps = CleanPromotionSteps();
  size_t promoted = 0;  // the step whose completion makes the new pair durable
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    if (steps[i] == "rename state.json.new -> state.json" && steps[i + 1] == "sync") {
      promoted = i + 1;
    }
  }
  ASSERT_GT(promoted, 0u);
  int seenPrevious = 0, seenNew = 0;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed before step " << n << " of Save");
    bool crashed = false;
    {
      testutil::ScratchDir tmp;
      auto store = std::make_unique<LinuxStore>(tmp.path().string());
      if (!firstBinding()) {
        ScopedStoreHooks crypto(testutil::FakeCryptoHooks());
        Config old = previous_;
        ASSERT_FALSE(store->Save(&old));
      }
      crashed = CrashBeforeStep(n, [&] {
        Config next = next_;
        (void)store->Save(&next);
      });
      Outcome o = RecoverAndLoad(tmp);
      (o == Outcome::kNew ? seenNew : seenPrevious)++;
    }
    if (!crashed) break;
    for (int m = 1;; ++m) {
      SCOPED_TRACE(::testing::Message() << "recovery killed before its step " << m);
      testutil::ScratchDir tmp;
      auto store = std::make_unique<LinuxStore>(tmp.path().string());
      if (!firstBinding()) {
        ScopedStoreHooks crypto(testutil::FakeCryptoHooks());
        Config old = previous_;
        ASSERT_FALSE(store->Save(&old));
      }
      ASSERT_TRUE(CrashBeforeStep(n, [&] {
        Config next = next_;
        (void)store->Save(&next);
      }));
      bool recoveryCrashed = CrashBeforeStep(m, [&] {
        LinuxStore fresh(tmp.path().string());
        (void)fresh.RecoverPendingTransaction();
      });
      RecoverAndLoad(tmp);
      if (!recoveryCrashed) break;
    }
  }
  EXPECT_GT(seenPrevious, 0);
  EXPECT_GT(seenNew, 0);
}

INSTANTIATE_TEST_SUITE_P(Binding, PromotionCrash, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "FirstBinding" : "ReplacingBinding");
                         });

}  // namespace
}  // namespace quillmere::config
