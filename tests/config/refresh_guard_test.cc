// The refresh guard: arming, disarming, carrying a refresh out, and the
// recovery of a guard at start-up and before a mutation.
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

class RefreshGuardTest : public testutil::GuardTest {
 protected:
  Config Refreshed() const {
    Config c = old_;
    c.IotToken = base::Secret("iot-token-refreshed-0123456789abcdef");
    c.IotTokenExpiresAt = 1950000000;
    return c;
  }
};

TEST_F(RefreshGuardTest, ArmRecordsTheActivePairAndTouchesNothingElse) {
  auto before = Snapshot();
  // The stray relink staging file is written after the `before` snapshot, so the equality check
  // further down shows that arming removed it.
  WriteFile(store_.relinkStatePath(), "left over");
  ASSERT_OK(store_.ArmRefreshGuard());
  linuxTransaction tx = Journal();
  EXPECT_OK(validateTransaction(tx));
  EXPECT_EQ(tx.Kind, JournalKind::kRefreshGuard);
  EXPECT_EQ(tx.Phase, JournalPhase::kCloudRequestMayHaveCommitted);
  // The recorded previous generation must be the one read from the active state file at the moment
  // of arming.
  EXPECT_EQ(tx.PreviousGeneration, *store_.TEST_stateGeneration(store_.statePath()));
  EXPECT_EQ(tx.PreviousStateSHA256, hashBytes(before["state.json"]));
  EXPECT_EQ(tx.PreviousCredentialSHA256, hashBytes(before["credentials.cred"]));
  // An armed guard names no candidate yet: the next generation and next hashes stay empty until a
  // prepared phase fills them.
  EXPECT_TRUE(tx.NextGeneration.empty() && tx.NextStateSHA256.empty());
  // Staging is cleared at arming; the pair stays byte for byte.
  auto after = Snapshot();
  // The journal is the only file arming may add, so it is dropped before the pair and the rest of
  // the directory are compared with the pre-arm snapshot.
  after.erase("transaction.json");
  EXPECT_EQ(after, before);

  LoadResult r = store_.Load();
  // While the journal exists, Load reports the guard as armed and also marks the binding invalid.
  EXPECT_TRUE(r.config->RefreshGuardArmed && r.config->BindingInvalid);
  EXPECT_TRUE(store_.TEST_hasSupersedableRefreshGuard());

  // A second arming is refused by the mutation gate and changes nothing.
  std::string journal = ReadFile(store_.journalPath());
  base::Error err = store_.ArmRefreshGuard();
  // `SameAs` requires the exact sentinel, not merely an error that wraps it.
  EXPECT_TRUE(err.SameAs(ErrRefreshRecoveryPending)) << err.Message();
  EXPECT_EQ(ReadFile(store_.journalPath()), journal);
}

TEST_F(RefreshGuardTest, ArmRefusesAnIncompleteActivePair) {
  struct Case {
    const char* name;
    // `breakIt` is a plain function pointer, so every case lambda must be captureless and can
    // reach the store only through its argument.
    void (*breakIt)(const LinuxStore&);
    const char* message;
  } cases[] = {
      {"no state", [](const LinuxStore& s) { ::unlink(s.statePath().c_str()); },
       "config: state ativo ausente ao armar refresh: "},
      {"no credential", [](const LinuxStore& s) { ::unlink(s.credentialsPath().c_str()); },
       "config: credential ativo ausente ao armar refresh: "},
      {"unparsable state", [](const LinuxStore& s) { WriteFile(s.statePath(), "{}x"); },
       "config: geracao ativa invalida ao armar refresh: "},
  };
  for (const auto& c : cases) {
    // Every file is deleted, the journal included, so each case starts from an empty directory and
    // a fresh Save.
    for (const auto& n : ListDir(dirPath())) ::unlink(path(n).c_str());
    Config old = old_;
    // Save is given a copy so that `old_` is never handed to the store directly.
    ASSERT_OK(store_.Save(&old));
    c.breakIt(store_);
    base::Error err = store_.ArmRefreshGuard();
    // The message is the case prefix followed by the mismatch message, and the error wraps
    // ErrGenerationMismatch but not the pending-refresh sentinel, because no guard was armed.
    EXPECT_EQ(err.Message(),
              std::string(c.message) + "config: state/credential generation mismatch")
        << c.name;
    EXPECT_TRUE(base::Is(err, ErrGenerationMismatch)) << c.name;
    EXPECT_FALSE(base::Is(err, ErrRefreshRecoveryPending)) << c.name;
    // A refused arm leaves no journal behind.
    EXPECT_FALSE(Exists(store_.journalPath())) << c.name;
  }
}

TEST_F(RefreshGuardTest, DisarmDecisionTable) {
  // No journal: the sentinel and the file-not-found error.
  base::Error err = store_.DisarmRefreshGuard();
  EXPECT_TRUE(base::Is(err, ErrRefreshRecoveryPending));
  // With no journal at all, the error matches both the pending-refresh sentinel and the
  // file-not-found check.
  EXPECT_TRUE(base::IsNotExist(err)) << err.Message();

  // The pair is not compared: a changed credential file still disarms.
  ASSERT_OK(store_.ArmRefreshGuard());
  WriteFile(store_.credentialsPath(), "changed");
  ASSERT_OK(store_.DisarmRefreshGuard());
  // A successful disarm removes the journal and leaves only the active pair, even though the
  // credential bytes no longer match what arming recorded.
  EXPECT_EQ(ListDir(dirPath()), (std::vector<std::string>{"credentials.cred", "state.json"}));

  // Any journal that is not an armed guard stays, and the sentinel leads.
  Config old = old_;
  // This re-save replaces the credential that was overwritten with "changed", so the next arm
  // records a real pair.
  ASSERT_OK(store_.Save(&old));
  ASSERT_OK(store_.ArmRefreshGuard());
  linuxTransaction prepared = Journal();
  // A prepared phase with empty next fields is not an armed guard, so disarm must refuse it and
  // keep the journal.
  prepared.Phase = JournalPhase::kPrepared;
  PutJournal(prepared);
  err = store_.DisarmRefreshGuard();
  // Calling `rfind` with position 0 checks only whether the message starts with this text, so the
  // pending-refresh message has to lead and the validation reason must follow it.
  EXPECT_EQ(err.Message().rfind("config: recuperacao de refresh pendente\nconfig: refresh_guard "
                                "sem candidato novo completo",
                                0),
            0u)
      << err.Message();
  EXPECT_TRUE(Exists(store_.journalPath()));
  linuxTransaction intent = prepared;
  intent.Kind = JournalKind::kUnlinkIntent;
  intent.Phase = JournalPhase::kCloudRequestMayHaveCommitted;
  intent.NextStateSHA256 = std::string(64, 'a');
  // The chained assignment clears both the next generation and the next credential hash, leaving
  // only the next state hash set.
  intent.NextGeneration = intent.NextCredentialSHA256 = "";
  PutJournal(intent);
  // For an unlink intent, disarm returns exactly the sentinel's message with no extra reason.
  EXPECT_EQ(store_.DisarmRefreshGuard().Message(), ErrRefreshRecoveryPending.Message());
}

TEST_F(RefreshGuardTest, SaveRefreshedCarriesTheRefreshOut) {
  // The generation is captured before arming, so the check below can prove that SaveRefreshed
  // wrote a new state generation.
  std::string oldGeneration = *store_.TEST_stateGeneration(store_.statePath());
  ASSERT_OK(store_.ArmRefreshGuard());
  Config next = Refreshed();
  ASSERT_OK(store_.SaveRefreshed(&next));
  // The journal and all staging files are gone, and only the refreshed pair remains.
  EXPECT_EQ(ListDir(dirPath()), (std::vector<std::string>{"credentials.cred", "state.json"}));
  EXPECT_NE(*store_.TEST_stateGeneration(store_.statePath()), oldGeneration);
  LoadResult r = store_.Load();
  ASSERT_OK(r.err);
  EXPECT_EQ(*r.config, Refreshed());
  // Nothing staged survives for an ordinary promotion.
  EXPECT_TRUE(store_.Promote());
}

TEST_F(RefreshGuardTest, SaveRefreshedRefusals) {
  struct Case {
    const char* name;
    bool arm;
    void (*breakIt)(const LinuxStore&);
    // Every listed error must be matched by `base::Is`, and an empty prefix matches any message.
    std::vector<base::Error> want;
    const char* prefix;
  } cases[] = {
      {"no guard",
       false,
       [](const LinuxStore&) {},
       {ErrRefreshRecoveryPending, base::ErrNotExist},
       ""},
      {"stray state.json.prev",
       true,
       [](const LinuxStore& s) { WriteFile(s.statePath() + ".prev", "stray"); },
       {ErrRefreshRecoveryPending, ErrGenerationMismatch},
       "config: backup transacional inesperado state.json.prev: "},
      {"state rewritten since arming",
       true,
       [](const LinuxStore& s) { WriteFile(s.statePath(), ReadFile(s.statePath()) + " "); },
       {ErrRefreshRecoveryPending, ErrGenerationMismatch},
       "config: recuperacao de refresh pendente\nconfig: state/credential generation mismatch"},
      {"invalid config",
       true,
       [](const LinuxStore&) {},
       {ErrRefreshRecoveryPending},
       "config: binding exige endpoint_id, thing_name e iot_endpoint\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(store_.journalPath().c_str());
    Config old = old_;
    // Save restores the old pair before each case, whatever the previous case left behind.
    ASSERT_OK(store_.Save(&old));
    if (c.arm) {
      ASSERT_OK(store_.ArmRefreshGuard());
    }
    c.breakIt(store_);
    // The snapshot is taken after the breakage, so the comparison below checks only what
    // SaveRefreshed itself did.
    auto before = Snapshot();
    Config next = Refreshed();
    // Clearing ThingName makes the refreshed config fail binding validation; the prefix then shows
    // that the validation reason comes before the sentinel.
    if (std::string(c.name) == "invalid config") next.ThingName.clear();
    base::Error err = store_.SaveRefreshed(&next);
    for (const auto& w : c.want) EXPECT_TRUE(base::Is(err, w)) << err.Message();
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
    // The guard stays armed and the active pair is the old one.
    EXPECT_EQ(Snapshot(), before);
    (void)::unlink((store_.statePath() + ".prev").c_str());
  }
}

TEST_F(RefreshGuardTest, RecoveryDecisionTable) {
  ASSERT_OK(store_.ArmRefreshGuard());
  linuxTransaction armed = Journal();
  // A refreshed pair staged and journaled as a prepared guard would be.
  Config next = Refreshed();
  // TEST_commit writes the refreshed pair to the `.new` paths, leaving the active pair and the
  // armed journal in place.
  ASSERT_OK(
      store_.TEST_commit(&next, store_.statePath() + ".new", store_.credentialsPath() + ".new"));
  // The prepared record is the armed one plus a next generation and two hashes that describe
  // exactly the staged `.new` files.
  linuxTransaction prepared = armed;
  prepared.Phase = JournalPhase::kPrepared;
  prepared.NextGeneration = *store_.TEST_stateGeneration(store_.statePath() + ".new");
  prepared.NextStateSHA256 = *fileSHA256(store_.statePath() + ".new");
  prepared.NextCredentialSHA256 = *fileSHA256(store_.credentialsPath() + ".new");
  // `start` holds the old pair, the two `.new` candidates and the armed journal; every case is
  // rebuilt from it.
  const auto start = Snapshot();

  enum Want { kUntouched, kForward, kNoCandidate, kInvalid };
  struct Case {
    const char* name;
    linuxTransaction tx;
    // `arrange` runs after the case's journal is written, so it can edit that journal on disk or
    // move files around.
    void (*arrange)(const LinuxStore&);
    Want want;
  } cases[] = {
      {"armed", armed, [](const LinuxStore&) {}, kUntouched},
      {"prepared, nothing moved", prepared, [](const LinuxStore&) {}, kForward},
      {"committed, credential moved",
       [&] {
         linuxTransaction t = prepared;
         t.Phase = JournalPhase::kCommitted;
         return t;
       }(),
       [](const LinuxStore& s) {
         ::rename(s.credentialsPath().c_str(), (s.credentialsPath() + ".prev").c_str());
         ::rename((s.credentialsPath() + ".new").c_str(), s.credentialsPath().c_str());
       },
       kForward},
      {"promote phase, state candidate lost", prepared,
       [](const LinuxStore& s) {
         std::string journal = ReadFile(s.journalPath());
         // The phase is changed in the serialized journal text rather than through PutJournal, and
         // the state candidate is then removed, so forward recovery has no state file to place.
         testutil::ReplaceOnce(journal, "\"phase\": \"prepared\"", "\"phase\": \"promote\"");
         WriteFile(s.journalPath(), journal);
         ::unlink((s.statePath() + ".new").c_str());
       },
       kNoCandidate},
      {"invalid",
       [&] {
         linuxTransaction t = armed;
         // An armed-phase guard that carries a next generation is invalid, matching the rule that
         // an armed guard names no candidate.
         t.NextGeneration = prepared.NextGeneration;
         return t;
       }(),
       [](const LinuxStore&) {}, kInvalid},
  };
  // Each case runs through both entry points: start-up recovery and the mutation gate.
  for (bool atStartUp : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (atStartUp ? " at start-up" : " in gate"));
      for (const auto& [name, content] : start) WriteFile(path(name), content);
      // Files outside `start`, such as a `.prev` backup left by a forward recovery, are removed so
      // they cannot leak into the next case.
      for (const auto& n : ListDir(dirPath())) {
        if (!start.count(n)) ::unlink(path(n).c_str());
      }
      PutJournal(c.tx);
      c.arrange(store_);
      auto before = Snapshot();
      base::Error err = atStartUp ? store_.RecoverPendingTransaction() : store_.PrepareMutation();
      switch (c.want) {
        case kUntouched:
          // A bare armed guard has nothing to roll forward: both paths report exactly the sentinel
          // and touch no file.
          EXPECT_TRUE(err.SameAs(ErrRefreshRecoveryPending)) << err.Message();
          EXPECT_EQ(Snapshot(), before);
          break;
        case kForward: {
          EXPECT_OK(err);
          // Forward recovery completes the refresh and leaves only the active pair on disk.
          EXPECT_EQ(ListDir(dirPath()),
                    (std::vector<std::string>{"credentials.cred", "state.json"}));
          LoadResult r = store_.Load();
          EXPECT_OK(r.err);
          EXPECT_EQ(*r.config, Refreshed());
          break;
        }
        case kNoCandidate:
          EXPECT_TRUE(base::Is(err, ErrRefreshRecoveryPending)) << err.Message();
          if (atStartUp) {
            // At start-up the message chains the missing-candidate reason, the mismatch and then
            // the sentinel; the gate returns the sentinel alone.
            EXPECT_EQ(err.Message(),
                      "config: nenhum candidato integro para state.json: config: "
                      "state/credential generation mismatch\n"
                      "config: recuperacao de refresh pendente");
          } else {
            EXPECT_TRUE(err.SameAs(ErrRefreshRecoveryPending));
          }
          // The credential placed before the failure stays placed.
          EXPECT_EQ(*fileSHA256(store_.credentialsPath()), prepared.NextCredentialSHA256);
          EXPECT_TRUE(Exists(store_.journalPath()));
          break;
        case kInvalid:
          // A corrupt guard is the same pending refresh on both paths: the
          // link manager freezes on that sentinel, not on a mismatch.
          if (atStartUp) {
            EXPECT_EQ(err.Message(),
                      "config: refresh_guard inicial contem candidato novo\n"
                      "config: recuperacao de refresh pendente");
            // The start-up error does not wrap ErrGenerationMismatch, even though the guard fails
            // validation.
            EXPECT_FALSE(base::Is(err, ErrGenerationMismatch));
          } else {
            EXPECT_TRUE(err.SameAs(ErrRefreshRecoveryPending)) << err.Message();
          }
          EXPECT_EQ(Snapshot(), before);
          break;
      }
    }
  }
}

// Preparing a supersession clears all four staging files, the plain `.new` ones and the relink
// ones, and keeps the guard's journal.
TEST_F(RefreshGuardTest, PrepareSupersessionChecksTheGuardAndClearsStaging) {
  ASSERT_OK(store_.ArmRefreshGuard());
  for (const char* f : {"state.json.new", "credentials.cred.new", "state.json.relink.new",
                        "credentials.cred.relink.new"}) {
    WriteFile(path(f), "left over");
  }
  ASSERT_OK(store_.TEST_prepareRefreshSupersession());
  EXPECT_EQ(ListDir(dirPath()),
            (std::vector<std::string>{"credentials.cred", "state.json", "transaction.json"}));
  WriteFile(path("credentials.cred.prev"), "stray");
  base::Error err = store_.TEST_prepareRefreshSupersession();
  // A stray credential backup is refused with a message that chains the backup reason, the
  // mismatch and the pending-refresh sentinel.
  EXPECT_EQ(err.Message(),
            "config: backup transacional inesperado credentials.cred.prev: config: "
            "state/credential generation mismatch\nconfig: recuperacao de refresh pendente");
}

}  // namespace
}  // namespace quillmere::config
