// Every kind of transaction, interrupted at every disk call: the process is
// killed just before it, or the call fails (once, or from then on, as a
// disk that went away). The calls are the store's own, the journal's writes
// and the inside of every atomic write included. Each outcome is judged by
// the real start-up, and each must fit the kind's path: never behind an
// earlier kill point, the binding after the run when the run reported
// success, not that binding when it reported a failure that promises so.
// A failed run is also cut by a power loss at its end.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <iostream>

#include "crash_kinds.h"
#include "store_test_util.h"
#include "support/ok.h"

namespace quillmere::config {
namespace {

using testutil::DirImage;
using testutil::Finding;
using testutil::Kind;
using testutil::Label;

class CrashMatrix : public ::testing::TestWithParam<Kind> {
 protected:
  const Kind& kind() const { return GetParam(); }
  int last() const { return static_cast<int>(kind().path.size()) - 1; }

  // The outcome of a directory, checked against the path.
  int StepOf(const Finding& f, const std::string& where) {
    int step = testutil::Step(kind(), f.label);
    EXPECT_GE(step, 0) << where << ": " << Name(f.label) << " " << f.detail;
    return step;
  }

  size_t CleanCalls() {
    testutil::ScratchDir tmp;
    testutil::Recorded run = testutil::RecordRun(env_, kind(), tmp.path().string());
    EXPECT_OK(run.err);
    return run.calls.size();
  }

  testutil::HookedEnv crypto_{testutil::FakeCryptoHooks()};
  testutil::RecordingEnv env_{&crypto_};
  testutil::Judge judge_{env_, /*recoveryCrashes=*/false};
};

// The process dies before each disk call of the run; from each state that
// holds a journal, start-up recovery itself dies before each of its calls,
// and the next start must come to the same outcome.
TEST_P(CrashMatrix, KilledBeforeEveryCall) {
  int before = 0;
  size_t kills = 0, recoveryKills = 0;
  for (size_t n = 1;; ++n, ++kills) {
    std::string where = fmt::format("killed before call {}", n);
    SCOPED_TRACE(where);
    testutil::ScratchDir tmp;
    const std::string dir = tmp.path().string();
    bool killed;
    {
      LinuxStore s(&env_, dir);
      kind().setup(s);
      killed = testutil::KillBeforeCall(env_, n, [&] { (void)kind().run(s); });
    }
    DirImage image = testutil::ReadImage(dir);
    Finding f = judge_.Of(image);
    int step = StepOf(f, where);
    EXPECT_GE(step, before) << "went back to " << Name(f.label);
    before = std::max(before, step);
    if (!killed) {
      EXPECT_EQ(step, last()) << "the finished run leaves " << Name(f.label);
      break;
    }
    if (!image.count("transaction.json")) continue;
    for (size_t m = 1;; ++m) {
      SCOPED_TRACE(fmt::format("recovery killed before its call {}", m));
      testutil::ScratchDir again;
      testutil::WriteImage(again.path().string(), image);
      ++recoveryKills;
      bool cut = testutil::KillBeforeCall(env_, m, [&] {
        LinuxStore fresh(&env_, again.path().string());
        if (fresh.Open().ok()) (void)fresh.RecoverPendingTransaction();
      });
      Finding g = judge_.Of(testutil::ReadImage(again.path().string()));
      EXPECT_EQ(g.label, f.label) << Name(g.label) << " " << g.detail;
      if (!cut) break;
    }
  }
  std::cout << "[ crash    ] " << kind().name << ": killed at " << kills
            << " calls, recovery killed " << recoveryKills << " times, " << judge_.images()
            << " distinct states\n";
}

// Each disk call fails in turn, once or from then on. The directory as the
// failed run leaves it must fit what the run reported, and so must every
// state a power cut may leave, at any point of the run (the rollback of a
// failed promotion included) and after it returned.
TEST_P(CrashMatrix, EveryCallFailsOnceOrFromThenOn) {
  const size_t calls = CleanCalls();
  ASSERT_GE(calls, 2u);
  testutil::PowerLossStats stats;
  bool sawLast = false;
  for (bool persistent : {false, true}) {
    for (size_t i = 1; i <= calls; ++i) {
      std::string where =
          fmt::format("call {} failing {}", i, persistent ? "from then on" : "once");
      SCOPED_TRACE(where);
      testutil::ScratchDir tmp;
      const std::string dir = tmp.path().string();
      auto failing = [&](const testutil::DiskCall&, size_t index) {
        return index == i || (persistent && index > i) ? EIO : 0;
      };
      auto rolledBack = [&](LinuxStore& s, const base::Error& err) {
        if (err.ok() || testutil::MayBeDone(kind(), err) || !kind().rollsBackInPlace) return;
        // Put back in place by the call itself, before any recovery, and
        // nothing left that a later Promote of the same store would take.
        Finding here = testutil::LoadOnly(env_, dir);
        EXPECT_EQ(here.label, kind().path.front()) << Name(here.label) << " " << here.detail;
        EXPECT_TRUE(s.Promote()) << "a staged pair survived the failure";
      };
      testutil::Recorded run = testutil::RecordRun(env_, kind(), dir, 0, failing, rolledBack);
      const base::Error& err = run.err;
      bool open = err && testutil::MayBeDone(kind(), err);
      Finding f = judge_.Of(testutil::ReadImage(dir));
      int step = StepOf(f, where);
      if (err.ok()) {
        EXPECT_EQ(step, last()) << "success reported, " << Name(f.label) << " found";
      } else if (!open) {
        EXPECT_NE(step, last()) << "failure reported, " << Name(f.label)
                                << " found: " << err.Message();
      }
      sawLast = sawLast || step == last();
      for (const std::string& v :
           testutil::CheckPowerLoss(kind(), run, judge_, testutil::Promise::kFailed, &stats)) {
        ADD_FAILURE() << v;
      }
    }
  }
  EXPECT_TRUE(sawLast);
  std::cout << "[ crash    ] " << kind().name << ": " << 2 * calls
            << " failed runs, power cut at every point: " << judge_.images()
            << " distinct states, at most " << stats.mostUnsynced
            << " directory changes unsynced at once\n";
}

INSTANTIATE_TEST_SUITE_P(Kinds, CrashMatrix, ::testing::ValuesIn(testutil::Kinds()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::config
