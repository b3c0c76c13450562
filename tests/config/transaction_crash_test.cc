// Crash safety of the guarded transactions: a refresh carried out, an unlink
// confirmed with and without an armed intent, and a relink superseding a
// refresh guard or an unlink intent. Every hooked file step (write, rename,
// remove, directory sync) fails in turn, or the process dies just before it;
// start-up recovery and Load must then find exactly the previous binding,
// exactly the next one, or (where the guard must stay in doubt) the journal
// kept with its sentinel reported at every start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>

#include "config/durable.h"
#include "config/store_linux.h"
#include "step_hooks.h"
#include "store_test_util.h"

namespace quillmere::config {
namespace {

using testutil::Exists;
using testutil::StepFn;

// Every file step counts here, writes included.
StoreHooks StepHooks(StepFn before) { return testutil::StepHooks(std::move(before), true); }
using testutil::ListDir;

enum class Outcome { kPrevious, kNext, kPending, kBroken };

const char* Name(Outcome o) {
  switch (o) {
    case Outcome::kPrevious:
      return "previous";
    case Outcome::kNext:
      return "next";
    case Outcome::kPending:
      return "pending";
    default:
      return "broken";
  }
}

bool SameBinding(const Config& a, const Config& b) {
  return a.ThingName == b.ThingName && a.EndpointID == b.EndpointID &&
         a.IotEndpoint == b.IotEndpoint && a.IotToken == b.IotToken &&
         a.CommandSigningKey == b.CommandSigningKey && a.UninstallToken == b.UninstallToken;
}

struct Scenario {
  const char* name;
  // Brings the directory to the transaction's starting point.
  std::function<void(LinuxStore&)> setup;
  // The transaction under test, as the link manager drives it.
  std::function<base::Error(LinuxStore&)> run;
  bool nextIsUnlinked = false;
  // The sentinel of a guard that may stay in doubt; empty when every crash
  // must settle on the previous or the next binding.
  base::Error pending;
  // Whether the run may end with the previous binding and no journal.
  bool previousAllowed = true;
  // What the caller's error promises: with a sentinel of `mayBeDone`, the
  // outcome is open; with any other error, the next binding is not live.
  std::vector<base::Error> mayBeDone;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

Config Old() { return testutil::SampleConfig("old"); }

Config Refreshed() {
  Config c = Old();
  c.IotToken = "iot-token-refreshed-0123456789abcdef";
  c.IotTokenExpiresAt = 1950000000;
  return c;
}

Config Relinked() {
  Config c = testutil::SampleConfig("new");
  Config old = Old();
  EXPECT_FALSE(
      SetPendingRevoke(&c, old.EndpointID, old.ThingName, old.UninstallToken, "relink", ""));
  return c;
}

Config Active(bool intent) {
  Config c = Old();
  c.BindingInvalid = intent;
  c.UnlinkIntentArmed = intent;
  return c;
}

base::Error Relink(LinuxStore& s, bool intent) {
  Config active = Active(intent);
  if (base::Error err = s.PrepareRelink(&active).err) return err;
  Config next = Relinked();
  if (base::Error err = s.SaveRelinkStaging(&active, &next)) return err;
  return s.PromoteRelink(&active);
}

std::vector<Scenario> Scenarios() {
  auto saveOld = [](LinuxStore& s) {
    Config old = Old();
    ASSERT_FALSE(s.Save(&old));
  };
  return {
      {"RefreshCarriedOut",
       [=](LinuxStore& s) {
         saveOld(s);
         ASSERT_FALSE(s.ArmRefreshGuard());
       },
       [](LinuxStore& s) {
         Config next = Refreshed();
         return s.SaveRefreshed(&next);
       },
       false,
       ErrRefreshRecoveryPending,
       false,
       {ErrRefreshRecoveryPending}},
      {"UnlinkConfirmedAfterIntent",
       [=](LinuxStore& s) {
         saveOld(s);
         Config a = Active(true);
         ASSERT_FALSE(s.ArmUnlinkIntent(&a));
       },
       [](LinuxStore& s) { return s.Clear(); },
       true,
       ErrUnlinkOutcomePending,
       false,
       {ErrConfirmedUnlinkRecoveryPending}},
      {"UnlinkConfirmedWithoutIntent",
       saveOld,
       [](LinuxStore& s) { return s.Clear(); },
       true,
       {},
       true,
       {ErrConfirmedUnlinkRecoveryPending}},
      {"ArmThenClear",
       saveOld,
       [](LinuxStore& s) {
         Config a = Active(true);
         if (base::Error err = s.ArmUnlinkIntent(&a)) return err;
         return s.Clear();
       },
       true,
       ErrUnlinkOutcomePending,
       true,
       {ErrConfirmedUnlinkRecoveryPending, ErrUnlinkOutcomePending}},
      {"RelinkSupersedesRefreshGuard",
       [=](LinuxStore& s) {
         saveOld(s);
         ASSERT_FALSE(s.ArmRefreshGuard());
       },
       [](LinuxStore& s) { return Relink(s, false); },
       false,
       ErrRefreshRecoveryPending,
       false,
       {ErrPromotionOutcomeUnknown, ErrRelinkRecoveryPending}},
      {"PairingSupersedesRefreshGuard",
       [=](LinuxStore& s) {
         saveOld(s);
         ASSERT_FALSE(s.ArmRefreshGuard());
       },
       [](LinuxStore& s) {
         Config next = Relinked();
         return s.Save(&next);
       },
       false,
       ErrRefreshRecoveryPending,
       false,
       {ErrPromotionOutcomeUnknown, ErrRelinkRecoveryPending}},
      {"RelinkSupersedesUnlinkIntent",
       [=](LinuxStore& s) {
         saveOld(s);
         Config a = Active(true);
         ASSERT_FALSE(s.ArmUnlinkIntent(&a));
       },
       [](LinuxStore& s) { return Relink(s, true); },
       false,
       ErrUnlinkOutcomePending,
       false,
       {ErrPromotionOutcomeUnknown, ErrRelinkRecoveryPending}},
  };
}

class GuardedCrash : public ::testing::TestWithParam<Scenario> {
 protected:
  const Scenario& sc() const { return GetParam(); }

  std::unique_ptr<LinuxStore> Setup(const testutil::ScratchDir& tmp) {
    ScopedStoreHooks crypto(testutil::FakeCryptoHooks());
    auto store = std::make_unique<LinuxStore>(tmp.path().string());
    sc().setup(*store);
    return store;
  }

  // A fresh process starting on the directory: recovery, then Load, twice.
  Outcome StartUp(const testutil::ScratchDir& tmp) {
    ScopedStoreHooks crypto(testutil::FakeCryptoHooks());
    const std::string dir = tmp.path().string();
    LinuxStore fresh(dir);
    std::string kindBefore;
    if (auto tx = fresh.readJournal(); tx.ok()) kindBefore = tx->kind() + "/" + tx->Phase;
    base::Error err = fresh.RecoverPendingTransaction();
    LoadResult r = fresh.Load();
    std::vector<std::string> files = ListDir(dir);
    Outcome o = Classify(err, r, files, dir);
    // Once the journal says the change is under way forwards, it only goes on.
    if (kindBefore.starts_with(kKindBindingSupersession) ||
        kindBefore.starts_with(std::string(kKindRefreshGuard) + "/" + kPhasePrepared) ||
        kindBefore.starts_with(std::string(kKindRefreshGuard) + "/" + kPhaseCommitted) ||
        kindBefore.starts_with(kKindUnlinkConfirmed)) {
      EXPECT_EQ(o, Outcome::kNext) << "journal " << kindBefore << " was not rolled forward";
    }
    // The next start finds the same.
    base::Error again = fresh.RecoverPendingTransaction();
    EXPECT_EQ(!again, !err) << again.Message();
    EXPECT_EQ(ListDir(dir), files);
    EXPECT_EQ(Classify(again, fresh.Load(), ListDir(dir), dir), o);
    return o;
  }

  Outcome Classify(const base::Error& err, const LoadResult& r,
                   const std::vector<std::string>& files, const std::string& dir) {
    if (!r.config) {
      ADD_FAILURE() << "no config: " << r.err.Message();
      return Outcome::kBroken;
    }
    const Config& c = *r.config;
    if (err) {
      if (!sc().pending || !base::Is(err, sc().pending)) {
        ADD_FAILURE() << "start-up error " << err.Message();
        return Outcome::kBroken;
      }
      EXPECT_TRUE(Exists(dir + "/transaction.json"));
      EXPECT_TRUE(SameBinding(c, Old())) << "pending guard over another binding";
      EXPECT_TRUE(c.BindingInvalid);
      EXPECT_TRUE(c.RefreshGuardArmed || c.UnlinkIntentArmed);
      // Only the guard's own files and candidates that a later relink or
      // disarm removes may be there.
      static const std::set<std::string> allowed = {
          "credentials.cred",     "state.json",     "transaction.json",
          "credentials.cred.new", "state.json.new", "credentials.cred.relink.new",
          "state.json.relink.new"};
      for (const auto& f : files) EXPECT_TRUE(allowed.count(f)) << "stray " << f;
      return Outcome::kPending;
    }
    if (r.err) {
      ADD_FAILURE() << "load error " << r.err.Message();
      return Outcome::kBroken;
    }
    EXPECT_FALSE(c.BindingInvalid || c.RefreshGuardArmed || c.UnlinkIntentArmed);
    if (SameBinding(c, Old())) {
      EXPECT_EQ(files, (std::vector<std::string>{"credentials.cred", "state.json"}));
      return Outcome::kPrevious;
    }
    if (sc().nextIsUnlinked) {
      if (c.ThingName.empty() && c.IotToken.empty() && !r.noLocalState) {
        EXPECT_EQ(files, std::vector<std::string>{"state.json"});
        return Outcome::kNext;
      }
    } else {
      Config want = std::string(sc().name).starts_with("Refresh") ? Refreshed() : Relinked();
      if (SameBinding(c, want) && c.IotTokenExpiresAt == want.IotTokenExpiresAt &&
          c.PendingRevoke.has_value() == want.PendingRevoke.has_value()) {
        EXPECT_EQ(files, (std::vector<std::string>{"credentials.cred", "state.json"}));
        return Outcome::kNext;
      }
    }
    ADD_FAILURE() << "neither binding: " << c.ThingName;
    return Outcome::kBroken;
  }

  void CheckAllowed(Outcome o) {
    EXPECT_NE(o, Outcome::kBroken);
    if (o == Outcome::kPrevious) {
      EXPECT_TRUE(sc().previousAllowed) << "guard lost";
    }
  }

  std::vector<std::string> CleanSteps() {
    testutil::ScratchDir tmp;
    auto store = Setup(tmp);
    std::vector<std::string> steps;
    ScopedStoreHooks hooks(StepHooks([&](const std::string& s) {
      steps.push_back(s);
      return base::Error();
    }));
    base::Error err = sc().run(*store);
    EXPECT_FALSE(err) << err.Message();
    return steps;
  }

  static bool CrashBeforeStep(int n, const std::function<void()>& body) {
    return testutil::CrashBeforeStep(n, true, body);
  }
};

TEST_P(GuardedCrash, CleanRunReachesTheNextBinding) {
  testutil::ScratchDir tmp;
  auto store = Setup(tmp);
  {
    ScopedStoreHooks crypto(testutil::FakeCryptoHooks());
    base::Error err = sc().run(*store);
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(StartUp(tmp), Outcome::kNext);
}

TEST_P(GuardedCrash, EveryFailingStepSettlesOnOneBinding) {
  std::vector<std::string> steps = CleanSteps();
  ASSERT_GE(steps.size(), 4u);
  std::set<Outcome> seen;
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
        err = sc().run(*store);
      }
      bool open = false;
      for (const auto& s : sc().mayBeDone) open = open || base::Is(err, s);
      Outcome o = StartUp(tmp);
      CheckAllowed(o);
      if (!err) {
        EXPECT_EQ(o, Outcome::kNext) << "success reported, " << Name(o) << " found";
      } else if (!open) {
        EXPECT_NE(o, Outcome::kNext) << "failure reported, next binding live: " << err.Message();
      }
      seen.insert(o);
    }
  }
  EXPECT_TRUE(seen.count(Outcome::kNext));
}

// The process dies before each hooked step; then, from each such state,
// start-up recovery itself dies before each of its steps, and a final
// start-up must still settle.
TEST_P(GuardedCrash, KilledAtEveryStepIncludingDuringRecovery) {
  std::set<Outcome> seen;
  for (int n = 1;; ++n) {
    SCOPED_TRACE(::testing::Message() << "killed before step " << n);
    bool crashed = false, journaled = false;
    {
      testutil::ScratchDir tmp;
      auto store = Setup(tmp);
      crashed = CrashBeforeStep(n, [&] { (void)sc().run(*store); });
      journaled = Exists(store->journalPath());
      Outcome o = StartUp(tmp);
      CheckAllowed(o);
      seen.insert(o);
    }
    if (!crashed) break;
    // Without a journal recovery only discards staging, which the
    // replacement matrix already kills at every step.
    if (!journaled) continue;
    for (int m = 1;; ++m) {
      SCOPED_TRACE(::testing::Message() << "recovery killed before its step " << m);
      testutil::ScratchDir tmp;
      auto store = Setup(tmp);
      ASSERT_TRUE(CrashBeforeStep(n, [&] { (void)sc().run(*store); }));
      bool recoveryCrashed = CrashBeforeStep(m, [&] {
        LinuxStore fresh(tmp.path().string());
        (void)fresh.RecoverPendingTransaction();
      });
      CheckAllowed(StartUp(tmp));
      if (!recoveryCrashed) break;
    }
  }
  EXPECT_TRUE(seen.count(Outcome::kNext));
  if (sc().pending) {
    EXPECT_TRUE(seen.count(Outcome::kPending));
  }
}

INSTANTIATE_TEST_SUITE_P(Transactions, GuardedCrash, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmere::config
