// Relink: preparing, staging, discarding and promoting a new binding, over
// no guard, an armed refresh guard or an unlink intent; and the promotion
// and recovery of a supersession.
#include <gtest/gtest.h>

#include "base/os_error.h"
#include "config/file_ops.h"
#include "guard_test_util.h"
#include "support/ok.h"

namespace quillmere::config {
namespace {

using testutil::Exists;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::WriteFile;

class RelinkTest : public testutil::GuardTest {
 protected:
  void ExpectRelinked() {
    // A finished relink leaves only the new pair, with no journal and no staging files.
    EXPECT_EQ(ListDir(dirPath()), (std::vector<std::string>{"credentials.cred", "state.json"}));
    LoadResult r = store_.Load();
    ASSERT_OK(r.err);
    Config want = Relinked();
    // The expected binding generation is read from the state now on disk; Relinked() must set
    // PendingRevoke, since it is dereferenced here.
    want.PendingRevoke->ExpectedBindingGeneration =
        *store_.TEST_stateGeneration(store_.statePath());
    EXPECT_EQ(*r.config, want);
  }
  // Arms the guard of `kind` over the old binding.
  void Arm(JournalKind kind) {
    // A refresh guard is armed without a config, while an unlink intent is armed over the active
    // config with its intent flag set.
    if (kind == JournalKind::kRefreshGuard) {
      ASSERT_OK(store_.ArmRefreshGuard());
    } else {
      Config a = Active(true);
      ASSERT_OK(store_.ArmUnlinkIntent(&a));
    }
  }
};

TEST_F(RelinkTest, WithoutGuardItIsAnOrdinaryReplacement) {
  Config active = Active();
  PrepareRelinkResult p = store_.PrepareRelink(&active);
  ASSERT_OK(p.err);
  // With no guard on disk, PrepareRelink reports no refresh guard to supersede.
  EXPECT_FALSE(p.supersedesRefreshGuard);
  Config next = Relinked();
  ASSERT_OK(store_.SaveRelinkStaging(&active, &next));
  // Without a guard, relink staging uses the plain `.new` paths and not the relink paths.
  EXPECT_TRUE(Exists(store_.statePath() + ".new"));
  EXPECT_FALSE(Exists(store_.relinkStatePath()));
  ASSERT_OK(store_.PromoteRelink(&active));
  ExpectRelinked();
}

TEST_F(RelinkTest, PrepareRelinkDecisionTable) {
  const auto clean = Snapshot();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    // `intentFlag` is passed to Active(), and `wantTrue` is the expected value of
    // `supersedesRefreshGuard`.
    bool intentFlag;
    bool wantTrue;
    std::vector<base::Error> want;
    std::string prefix;
  };
  // The helper arms a refresh guard, lets `fn` edit the journal record and writes it back; `fn` is
  // captured by value and everything else by reference.
  auto journal = [&](auto fn) {
    return [&, fn] {
      Arm(JournalKind::kRefreshGuard);
      linuxTransaction t = Journal();
      fn(t);
      PutJournal(t);
    };
  };
  Case cases[] = {
      {"no journal, binding believes in an intent",
       [] {},
       true,
       false,
       {ErrUnlinkOutcomePending},
       "config: resultado de unlink pendente"},
      {"no journal, state of another thing",
       [&] {
         linuxStateFile s;
         ASSERT_OK(decodeStateFile(ReadFile(store_.statePath()), s));
         // Rewriting the state with another thing name makes the state on disk disagree with the
         // active config passed in.
         s.ThingName = "thing-other";
         WriteFile(store_.statePath(), encodeStateFile(s));
       },
       false,
       false,
       {ErrGenerationMismatch},
       "config: binding ativo mudou durante relink: config: state/credential generation mismatch"},
      {"armed refresh guard", [&] { Arm(JournalKind::kRefreshGuard); }, false, true, {}, ""},
      {"unlink intent", [&] { Arm(JournalKind::kUnlinkIntent); }, true, false, {}, ""},
      {"unlink intent, binding without the flag",
       [&] { Arm(JournalKind::kUnlinkIntent); },
       false,
       false,
       {ErrUnlinkOutcomePending},
       "config: resultado de unlink pendente\nconfig: resultado de unlink pendente"},
      {"refresh guard already prepared",
       journal([](linuxTransaction& t) {
         t.Phase = JournalPhase::kPrepared;
         // The placeholders use 32 characters for the generation and 64 for the hashes, the length
         // of a hex SHA-256 digest.
         t.NextGeneration = std::string(32, 'a');
         t.NextStateSHA256 = t.NextCredentialSHA256 = std::string(64, 'b');
       }),
       false,
       false,
       {ErrRefreshRecoveryPending},
       "config: guard de relink ja cruzou o commit\nconfig: recuperacao de refresh pendente"},
      {"stray credential backup",
       [&] {
         Arm(JournalKind::kRefreshGuard);
         WriteFile(store_.credentialsPath() + ".prev", "stray");
       },
       false,
       false,
       {ErrRefreshRecoveryPending, ErrGenerationMismatch},
       "config: backup inesperado durante relink: "},
      {"active pair changed under the guard",
       [&] {
         Arm(JournalKind::kRefreshGuard);
         WriteFile(store_.credentialsPath(), "other");
       },
       false,
       false,
       {ErrRefreshRecoveryPending, ErrGenerationMismatch},
       "config: state/credential generation mismatch\nconfig: recuperacao de refresh pendente"},
      {"invalid refresh guard",
       journal([](linuxTransaction& t) { t.NextGeneration = "x"; }),
       false,
       false,
       {ErrRefreshRecoveryPending},
       "config: refresh_guard inicial contem"},
      {"confirmed unlink",
       journal([](linuxTransaction& t) {
         t.Kind = JournalKind::kUnlinkConfirmed;
         t.Phase = JournalPhase::kPrepared;
         // A confirmed-unlink record in the prepared phase is refused with its own sentinel, not
         // with the refresh one.
         t.CloudRevocationConfirmed = true;
         t.NextStateSHA256 = std::string(64, 'c');
       }),
       false,
       false,
       {ErrConfirmedUnlinkRecoveryPending},
       "config: recuperacao de unlink confirmado pendente"},
      {"binding replacement",
       journal([](linuxTransaction& t) {
         t.Kind = JournalKind::kBindingReplace;
         t.Phase = JournalPhase::kPrepared;
         t.NextGeneration = std::string(32, 'a');
         t.NextStateSHA256 = t.NextCredentialSHA256 = std::string(64, 'b');
       }),
       false,
       false,
       {ErrPromotionRecoveryPending},
       "config: recuperacao de promocao pendente"},
      {"unreadable journal",
       [&] { WriteFile(store_.journalPath(), "{"); },
       false,
       false,
       {ErrPromotionRecoveryPending},
       "config: parse transaction.json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The directory is wiped and restored from `clean`, so the journal or backup from one case
    // never reaches the next.
    for (const auto& n : ListDir(dirPath())) ::unlink(path(n).c_str());
    for (const auto& [name, content] : clean) WriteFile(path(name), content);
    c.arrange();
    // Both relink candidates are written after `arrange`, so every case starts with leftover
    // staging.
    WriteFile(store_.relinkStatePath(), "candidate");
    WriteFile(store_.relinkCredPath(), "candidate");
    auto before = Snapshot();
    Config active = Active(c.intentFlag);
    PrepareRelinkResult p = store_.PrepareRelink(&active);
    EXPECT_EQ(p.supersedesRefreshGuard, c.wantTrue);
    // On success PrepareRelink removes only the two leftover candidates; on refusal every file,
    // the candidates included, stays as it was.
    if (c.want.empty()) {
      EXPECT_OK(p.err);
      // Leftover candidates go; the guard and the pair stay.
      before.erase("state.json.relink.new");
      before.erase("credentials.cred.relink.new");
    } else {
      for (const auto& w : c.want) EXPECT_TRUE(base::Is(p.err, w)) << p.err.Message();
      EXPECT_EQ(p.err.Message().rfind(c.prefix, 0), 0u) << p.err.Message();
    }
    // The guard's journal and the active pair are byte-identical in both outcomes.
    EXPECT_EQ(Snapshot(), before);
  }
}

TEST_F(RelinkTest, StagingOverAGuardWritesOnlyTheCandidatesAndDiscardKeepsTheGuard) {
  for (JournalKind kind : {JournalKind::kRefreshGuard, JournalKind::kUnlinkIntent}) {
    SCOPED_TRACE(JournalName(kind));
    Config old = old_;
    ASSERT_OK(store_.Save(&old));
    Arm(kind);
    Config active = Active(kind == JournalKind::kUnlinkIntent);
    auto armed = Snapshot();
    Config next = Relinked();
    ASSERT_OK(store_.SaveRelinkStaging(&active, &next));
    auto staged = Snapshot();
    // Staging over a guard adds exactly two files, and every file that already existed, the
    // journal included, keeps its bytes.
    EXPECT_EQ(staged.size(), armed.size() + 2);
    for (const auto& [name, content] : armed) EXPECT_EQ(staged[name], content) << name;
    EXPECT_TRUE(staged.count("state.json.relink.new") &&
                staged.count("credentials.cred.relink.new"));

    ASSERT_OK(store_.DiscardRelinkStaging(&active));
    // Discarding removes the candidates and returns the directory to the armed snapshot.
    EXPECT_EQ(Snapshot(), armed);
    // The staged record went with the candidates.
    base::Error err = store_.PromoteRelink(&active);
    // The error converts to true, so PromoteRelink fails and changes nothing.
    EXPECT_TRUE(err);
    EXPECT_EQ(Snapshot(), armed);
    // Clean up the guard for the next kind.
    ASSERT_OK(kind == JournalKind::kRefreshGuard ? store_.DisarmRefreshGuard()
                                                 : store_.DisarmUnlinkIntent(&active));
  }
}

TEST_F(RelinkTest, SupersessionOfEitherGuardEndsWithOnlyTheNewPair) {
  for (JournalKind kind : {JournalKind::kRefreshGuard, JournalKind::kUnlinkIntent}) {
    SCOPED_TRACE(JournalName(kind));
    Config old = old_;
    ASSERT_OK(store_.Save(&old));
    Arm(kind);
    // The guard's transaction ID is kept so the test can check that conversion preserves it.
    std::string guardID = Journal().TransactionID;
    Config active = Active(kind == JournalKind::kUnlinkIntent);
    PrepareRelinkResult p = store_.PrepareRelink(&active);
    ASSERT_OK(p.err);
    // Only a refresh guard is reported as superseded; an unlink intent yields false here, yet
    // promotion still converts it.
    EXPECT_EQ(p.supersedesRefreshGuard, kind == JournalKind::kRefreshGuard);
    Config next = Relinked();
    ASSERT_OK(store_.SaveRelinkStaging(&active, &next));
    // The converted record is what recovery would find after a crash.
    linuxTransaction converted;
    {
      // The hook copies the journal at the first removal of `state.json.new`, a point inside
      // PromoteRelink after the record is converted; later removals leave the copy alone.
      auto hooks = env_.Replace(testutil::RemoveHook([&](const std::string& p) -> base::Error {
        if (p == store_.statePath() + ".new" && !converted.TransactionID.size()) {
          converted = Journal();
        }
        // Every removal still reaches the real environment, so promotion runs to completion.
        return env_.target()->RemoveFile(p);
      }));
      ASSERT_OK(store_.PromoteRelink(&active));
    }
    // Conversion keeps the guard's transaction ID instead of starting a new transaction.
    EXPECT_EQ(converted.TransactionID, guardID);
    EXPECT_EQ(converted.Kind, JournalKind::kBindingSupersession);
    EXPECT_EQ(converted.SupersedesKind, kind);
    EXPECT_TRUE(converted.CloudBootstrapConfirmed);
    // The superseded state hash is empty for a refresh guard and filled for an unlink intent.
    EXPECT_EQ(converted.SupersededStateSHA256.empty(), kind == JournalKind::kRefreshGuard);
    EXPECT_OK(validateTransaction(converted));
    ExpectRelinked();
  }
}

TEST_F(RelinkTest, PromoteRelinkRefusesAGuardThatChanged) {
  Arm(JournalKind::kRefreshGuard);
  Config active = Active();
  Config next = Relinked();
  ASSERT_OK(store_.SaveRelinkStaging(&active, &next));
  ASSERT_OK(store_.DisarmRefreshGuard());
  base::Error err = store_.PromoteRelink(&active);
  // Once the guard is disarmed, promotion fails with both the not-exist error and the
  // unknown-outcome sentinel.
  EXPECT_TRUE(base::IsNotExist(err) && base::Is(err, ErrPromotionOutcomeUnknown)) << err.Message();

  // Disarmed and armed again: another transaction now.
  ASSERT_OK(store_.ArmRefreshGuard());
  linuxTransaction rearmed = Journal();
  ASSERT_OK(store_.SaveRelinkStaging(&active, &next));
  // Replacing the ID makes the journal describe another transaction than the one staging recorded.
  rearmed.TransactionID = std::string(32, 'e');
  PutJournal(rearmed);
  err = store_.PromoteRelink(&active);
  EXPECT_EQ(err.Message(),
            "config: guard de relink mudou antes da promocao\n"
            "config: resultado da promocao desconhecido");
  // The old config is still active with both guard flags set, so nothing was promoted.
  EXPECT_EQ(*store_.Load().config, [&] {
    Config c = old_;
    c.RefreshGuardArmed = c.BindingInvalid = true;
    return c;
  }());
}

TEST_F(RelinkTest, PairingWithAPendingRevocationSupersedesARefreshGuard) {
  Arm(JournalKind::kRefreshGuard);
  Config next = Relinked();
  // Relinked() carries a pending revocation, so under an armed refresh guard SaveStaging writes
  // the relink candidates.
  ASSERT_OK(store_.SaveStaging(&next));
  EXPECT_TRUE(Exists(store_.relinkStatePath()));
  // A stray backup makes the first step fail; the same call recovers forward.
  WriteFile(store_.statePath() + ".prev", "stray");
  ASSERT_OK(store_.Promote());
  ExpectRelinked();

  // Without a pending revocation the guard still refuses a pairing.
  Arm(JournalKind::kRefreshGuard);
  // `SameAs` demands exactly the pending-refresh sentinel.
  Config plain = testutil::SampleConfig("other");
  EXPECT_TRUE(store_.SaveStaging(&plain).SameAs(ErrRefreshRecoveryPending));
}

TEST_F(RelinkTest, ConvertedRecordWriteFailure) {
  base::Error injected = base::Error::New("injected");
  // When `landed` is false, the first journal write fails before it reaches disk; when it is true,
  // that write succeeds and the following directory sync fails.
  for (bool landed : {false, true}) {
    SCOPED_TRACE(landed ? "record landed" : "record lost");
    Config old = old_;
    ASSERT_OK(store_.Save(&old));
    Arm(JournalKind::kUnlinkIntent);
    Config active = Active(true);
    Config next = Relinked();
    ASSERT_OK(store_.SaveRelinkStaging(&active, &next));
    auto armed = Snapshot();
    base::Error err;
    {
      int journalWrites = 0;
      bool failSync = false;
      testutil::EnvCalls h;
      h.writeFile = [&](const std::string& p, std::string_view d, mode_t m) -> base::Error {
        // Only the first journal write inside PromoteRelink is affected; later writes pass through
        // unchanged.
        if (p == store_.journalPath() && ++journalWrites == 1) {
          if (!landed) return injected;
          failSync = true;
        }
        return env_.target()->WriteFileAtomic(p, d, m);
      };
      h.syncDir = [&](const std::string& d) -> base::Error {
        // The sync failure fires once and then resets, so later syncs reach the real environment.
        if (failSync) {
          failSync = false;
          return injected;
        }
        return env_.target()->SyncDir(d);
      };
      auto hooks = env_.Replace(h);
      err = store_.PromoteRelink(&active);
    }
    if (landed) {
      // The supersession is durable: the same call finished it.
      EXPECT_OK(err);
      ExpectRelinked();
    } else {
      EXPECT_EQ(err.Message(), "injected");
      // A lost record yields exactly the injected error with no recovery sentinel, because nothing
      // durable changed.
      EXPECT_FALSE(base::Is(err, ErrRelinkRecoveryPending) ||
                   base::Is(err, ErrPromotionOutcomeUnknown));
      // Promotion still removes the relink candidates; the guard and the old pair stay as they
      // were.
      armed.erase("state.json.relink.new");
      armed.erase("credentials.cred.relink.new");
      EXPECT_EQ(Snapshot(), armed);
      // Disarming here lets the next iteration arm from a clean directory.
      ASSERT_OK(store_.DisarmUnlinkIntent(&active));
    }
  }
}

TEST_F(RelinkTest, FailedCommittedMarkStillSucceedsAndTheGateCleansUp) {
  Arm(JournalKind::kRefreshGuard);
  Config active = Active();
  Config next = Relinked();
  ASSERT_OK(store_.SaveRelinkStaging(&active, &next));
  {
    int journalWrites = 0;
    auto hooks = env_.Replace(
        testutil::WriteHook([&](const std::string& p, std::string_view d, mode_t m) -> base::Error {
          // The second journal write is the one that fails; PromoteRelink still reports success.
          if (p == store_.journalPath() && ++journalWrites == 2) {
            return base::Error::New("injected");
          }
          return env_.target()->WriteFileAtomic(p, d, m);
        }));
    ASSERT_OK(store_.PromoteRelink(&active));
  }
  // The journal stays in its prepared phase and the credential backup remains, so the gate has
  // work left to finish.
  EXPECT_EQ(Journal().Phase, JournalPhase::kPrepared);
  EXPECT_TRUE(Exists(store_.credentialsPath() + ".prev"));
  // The mutation gate completes the interrupted promotion and leaves the relinked pair.
  ASSERT_OK(store_.PrepareMutation());
  ExpectRelinked();
}

TEST_F(RelinkTest, SupersessionRecoveryDecisionTable) {
  Arm(JournalKind::kUnlinkIntent);
  Config active = Active(true);
  Config next = Relinked();
  ASSERT_OK(store_.SaveRelinkStaging(&active, &next));
  linuxTransaction tx = Journal();
  // The supersession record is built by hand: the intent's next state hash becomes the superseded
  // hash, and the next fields describe the relink candidates.
  tx.Kind = JournalKind::kBindingSupersession;
  tx.Phase = JournalPhase::kPrepared;
  tx.SupersedesKind = JournalKind::kUnlinkIntent;
  tx.SupersededStateSHA256 = tx.NextStateSHA256;
  tx.CloudBootstrapConfirmed = true;
  tx.NextGeneration = *store_.TEST_stateGeneration(store_.relinkStatePath());
  tx.NextStateSHA256 = *fileSHA256(store_.relinkStatePath());
  tx.NextCredentialSHA256 = *fileSHA256(store_.relinkCredPath());
  PutJournal(tx);
  const auto start = Snapshot();

  enum Want { kForward, kNoCandidate, kInvalid };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Want want;
  } cases[] = {
      {"nothing moved yet", [] {}, kForward},
      {"credential moved, state not",
       [&] {
         ::rename(store_.credentialsPath().c_str(), (store_.credentialsPath() + ".prev").c_str());
         ::rename(store_.relinkCredPath().c_str(), store_.credentialsPath().c_str());
       },
       kForward},
      {"state candidate lost", [&] { ::unlink(store_.relinkStatePath().c_str()); }, kNoCandidate},
      {"invalid",
       [&] {
         linuxTransaction t = tx;
         t.SupersededStateSHA256.clear();
         PutJournal(t);
       },
       kInvalid},
  };
  // Gate 0 runs start-up recovery and gate 1 runs the mutation gate, over every case.
  for (int gate = 0; gate < 2; ++gate) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (gate ? " in the gate" : " at start-up"));
      // The directory is wiped and restored from `start`, so each case begins with the same
      // supersession record.
      for (const auto& n : ListDir(dirPath())) ::unlink(path(n).c_str());
      for (const auto& [name, content] : start) WriteFile(path(name), content);
      c.arrange();
      // Before recovery the active state is still the old binding with its unlink intent flag set.
      EXPECT_TRUE(store_.Load().config->UnlinkIntentArmed);
      auto before = Snapshot();
      base::Error err = gate ? store_.PrepareMutation() : store_.RecoverPendingTransaction();
      switch (c.want) {
        case kForward:
          EXPECT_OK(err);
          ExpectRelinked();
          break;
        case kNoCandidate:
          EXPECT_TRUE(base::Is(err, ErrRelinkRecoveryPending));
          EXPECT_EQ(err.Message().rfind("config: nenhum candidato integro para state.json: ", 0),
                    0u)
              << err.Message();
          // The credential placed first stays placed; the journal stays.
          EXPECT_EQ(*fileSHA256(store_.credentialsPath()), tx.NextCredentialSHA256);
          EXPECT_TRUE(Exists(store_.journalPath()));
          // Every start reports it again.
          EXPECT_TRUE(base::Is(store_.RecoverPendingTransaction(), ErrRelinkRecoveryPending));
          break;
        case kInvalid:
          // Clearing the superseded hash of an unlink supersession makes the record invalid, and
          // recovery leaves the disk untouched.
          EXPECT_EQ(err.Message().rfind("config: supersessao de unlink sem state anterior\n", 0),
                    0u)
              << err.Message();
          EXPECT_TRUE(base::Is(err, ErrRelinkRecoveryPending));
          EXPECT_EQ(Snapshot(), before);
          break;
      }
    }
  }
  // A relink over a pending supersession is refused.
  for (const auto& [name, content] : start) WriteFile(path(name), content);
  // While a supersession is pending, both PrepareRelink and DiscardRelinkStaging return exactly
  // the relink-recovery sentinel.
  EXPECT_TRUE(store_.PrepareRelink(&active).err.SameAs(ErrRelinkRecoveryPending));
  EXPECT_TRUE(store_.DiscardRelinkStaging(&active).SameAs(ErrRelinkRecoveryPending));
}

}  // namespace
}  // namespace quillmere::config
