// Unlink: the intent around the cloud revocation, its disarming, clearing
// with and without an intent, and the recovery of a confirmed unlink.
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

class UnlinkTest : public testutil::GuardTest {
 protected:
  // A finished unlink leaves only state.json. Load must succeed, must report that local state
  // exists (noLocalState false), and must yield a default-constructed Config.
  void ExpectUnlinked() {
    EXPECT_EQ(ListDir(dirPath()), std::vector<std::string>{"state.json"});
    LoadResult r = store_.Load();
    ASSERT_OK(r.err);
    EXPECT_FALSE(r.noLocalState);
    EXPECT_EQ(*r.config, Config{});
  }
};

// Pins the exact bytes of marshalUnlinkedState except the updated_at value. That value is copied
// out of the output itself and spliced into the expected text. The record must also decode and
// pass validateState.
TEST_F(UnlinkTest, UnlinkedStateIsExactlyTheBareRecord) {
  auto bytes = marshalUnlinkedState();
  ASSERT_OK(bytes);
  // 15 is the length of the text `"updated_at": "` that find locates. The 20 characters after it
  // are taken as the value.
  std::string at = bytes->substr(bytes->find("\"updated_at\": \"") + 15, 20);
  EXPECT_EQ(*bytes,
            "{\n  \"schema_version\": \"1\",\n  \"binding_state\": \"unlinked\",\n"
            "  \"diagnostics\": {\n    \"enabled\": false\n  },\n"
            "  \"revocation_pending\": false,\n  \"refresh_guard_armed\": false,\n"
            "  \"updated_at\": \"" +
                at + "\"\n}");
  linuxStateFile s;
  ASSERT_OK(decodeStateFile(*bytes, s));
  EXPECT_OK(validateState(s));
}

// Arming writes the prepared unlinked state to state.json.new and writes a journal, leaving the
// active pair byte-identical. The journal records hashes of both old files and of the prepared
// state, so later steps can tell whether the files still match the intent.
TEST_F(UnlinkTest, ArmPreparesTheUnlinkedStateBesideAnUntouchedPair) {
  auto before = Snapshot();
  Config active = Active(true);
  ASSERT_OK(store_.ArmUnlinkIntent(&active));
  auto after = Snapshot();
  EXPECT_EQ(after["state.json"], before["state.json"]);
  EXPECT_EQ(after["credentials.cred"], before["credentials.cred"]);
  linuxTransaction tx = Journal();
  EXPECT_OK(validateTransaction(tx));
  EXPECT_EQ(tx.Kind, JournalKind::kUnlinkIntent);
  EXPECT_EQ(tx.PreviousStateSHA256, hashBytes(before["state.json"]));
  EXPECT_EQ(tx.PreviousCredentialSHA256, hashBytes(before["credentials.cred"]));
  EXPECT_EQ(tx.NextStateSHA256, hashBytes(after["state.json.new"]));
  linuxStateFile unlinked;
  ASSERT_OK(decodeStateFile(after["state.json.new"], unlinked));
  EXPECT_EQ(unlinked.BindingState, base::LinkState::kUnlinked);

  // Load already reports the armed intent, with the binding marked invalid.
  LoadResult r = store_.Load();
  EXPECT_TRUE(r.config->UnlinkIntentArmed && r.config->BindingInvalid);

  // An earlier intent refuses another and nothing changes.
  base::Error err = store_.ArmUnlinkIntent(&active);
  // A second arm is refused with ErrUnlinkOutcomePending, and the snapshot shows that nothing was
  // written.
  EXPECT_TRUE(err.SameAs(ErrUnlinkOutcomePending)) << err.Message();
  EXPECT_EQ(Snapshot(), after);
  // Start-up leaves an intent for the link manager.
  EXPECT_TRUE(store_.RecoverPendingTransaction().SameAs(ErrUnlinkOutcomePending));
  EXPECT_EQ(Snapshot(), after);
}

// Each case changes one field of an otherwise valid active config. An incomplete binding fails
// with the completeness message. Another endpoint fails as a wrapped ErrGenerationMismatch. No
// case may touch the directory, and a null config gets the completeness message too.
TEST_F(UnlinkTest, ArmRefusals) {
  struct Case {
    const char* name;
    void (*mutate)(Config&);
    std::string message;
    bool mismatch;
  } cases[] = {
      {"no signing key", [](Config& c) { c.CommandSigningKey.clear(); },
       "config: unlink intent exige binding completo", false},
      {"no thing name", [](Config& c) { c.ThingName.clear(); },
       "config: unlink intent exige binding completo", false},
      {"another endpoint", [](Config& c) { c.EndpointID = "endpoint-other"; },
       "config: state ativo nao pertence ao unlink solicitado: config: state/credential "
       "generation mismatch",
       true},
  };
  auto before = Snapshot();
  for (const auto& c : cases) {
    Config cfg = Active(true);
    c.mutate(cfg);
    base::Error err = store_.ArmUnlinkIntent(&cfg);
    EXPECT_EQ(err.Message(), c.message) << c.name;
    EXPECT_EQ(base::Is(err, ErrGenerationMismatch), c.mismatch) << c.name;
    EXPECT_EQ(Snapshot(), before) << c.name;
  }
  EXPECT_EQ(store_.ArmUnlinkIntent(nullptr).Message(),
            "config: unlink intent exige binding completo");
}

TEST_F(UnlinkTest, ArmWhoseJournalWriteFailsCleansUpUnlessTheIntentLanded) {
  Config active = Active(true);
  auto before = Snapshot();
  base::Error injected = base::Error::New("injected");
  {
    // The journal never reaches the disk: the prepared state goes again.
    auto hooks = env_.Replace(
        testutil::WriteHook([&](const std::string& p, std::string_view d, mode_t m) -> base::Error {
          if (p == store_.journalPath()) return injected;
          return env_.target()->WriteFileAtomic(p, d, m);
        }));
    base::Error err = store_.ArmUnlinkIntent(&active);
    // The journal never landed, so the intent is not durable. The error carries the injected cause
    // but not the pending sentinel, and the prepared state is removed again.
    EXPECT_TRUE(err.SameAs(injected) || base::Is(err, injected)) << err.Message();
    EXPECT_FALSE(base::Is(err, ErrUnlinkOutcomePending));
  }
  EXPECT_EQ(Snapshot(), before);
  {
    // It lands but its directory sync fails: the intent may be durable.
    int syncs = 0;
    auto hooks = env_.Replace(testutil::SyncHook([&](const std::string& d) -> base::Error {
      if (++syncs == 3) return injected;  // discard, prepared state, journal
      return env_.target()->SyncDir(d);
    }));
    base::Error err = store_.ArmUnlinkIntent(&active);
    // Once the journal file exists, a failed sync may still leave a durable intent. The error then
    // carries both the pending sentinel and the cause, and the prepared state and journal stay in
    // place.
    EXPECT_TRUE(base::Is(err, ErrUnlinkOutcomePending)) << err.Message();
    EXPECT_TRUE(base::Is(err, injected));
  }
  EXPECT_TRUE(Exists(store_.statePath() + ".new"));
  EXPECT_EQ(Journal().Kind, JournalKind::kUnlinkIntent);
}

TEST_F(UnlinkTest, DisarmDecisionTable) {
  // With no journal, disarming a null config reports the pending sentinel together with a
  // not-exist cause.
  base::Error err = store_.DisarmUnlinkIntent(nullptr);
  EXPECT_TRUE(base::Is(err, ErrUnlinkOutcomePending));
  EXPECT_TRUE(base::IsNotExist(err)) << err.Message();

  Config active = Active(true);
  ASSERT_OK(store_.ArmUnlinkIntent(&active));
  std::string cred = ReadFile(store_.credentialsPath());
  WriteFile(store_.credentialsPath(), "changed since arming");
  // The credential changed after arming no longer matches the journal's hash. Disarm reports a
  // generation mismatch under the pending sentinel and keeps the journal.
  err = store_.DisarmUnlinkIntent(&active);
  EXPECT_TRUE(base::Is(err, ErrGenerationMismatch) && base::Is(err, ErrUnlinkOutcomePending))
      << err.Message();
  EXPECT_TRUE(Exists(store_.journalPath()));

  WriteFile(store_.credentialsPath(), cred);
  // Putting back the original bytes lets the disarm succeed, leaving the old pair and the old
  // config.
  ASSERT_OK(store_.DisarmUnlinkIntent(&active));
  EXPECT_EQ(ListDir(dirPath()), (std::vector<std::string>{"credentials.cred", "state.json"}));
  EXPECT_EQ(*store_.Load().config, old_);

  // A refresh guard is not an intent.
  ASSERT_OK(store_.ArmRefreshGuard());
  // A refresh-guard journal is not accepted as an intent, so disarm returns the bare sentinel.
  EXPECT_EQ(store_.DisarmUnlinkIntent(&active).Message(), ErrUnlinkOutcomePending.Message());
}

// Clear after arming removes the credentials and a stray credentials.cred.new, leaving only the
// unlinked state.
TEST_F(UnlinkTest, ClearAfterAnIntentLeavesOnlyTheUnlinkedState) {
  Config active = Active(true);
  ASSERT_OK(store_.ArmUnlinkIntent(&active));
  WriteFile(store_.credentialsPath() + ".new", "left over");
  ASSERT_OK(store_.Clear());
  ExpectUnlinked();
}

// Without an intent, the result of Clear depends on what is on disk. An empty content entry writes
// back the file as it was in the starting snapshot.
TEST_F(UnlinkTest, ClearWithoutIntentDecisionTable) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // "" content = the old file
    base::Error want;
    std::string message;
    std::vector<std::string> after;
  };
  std::string unlinked = *marshalUnlinkedState();
  Case cases[] = {
      {"linked pair", {{"state.json", ""}, {"credentials.cred", ""}}, {}, "", {"state.json"}},
      {"nothing at all", {}, {}, "", {}},
      {"unlinked state and a stray backup",
       {{"state.json", unlinked}, {"credentials.cred.prev", "stray"}, {"state.json.new", "x"}},
       {},
       "",
       {"state.json"}},
      {"credential without state",
       {{"credentials.cred", ""}},
       ErrGenerationMismatch,
       "config: unlink exige par ativo completo: config: state/credential generation mismatch",
       {"credentials.cred"}},
      {"linked state without credential",
       {{"state.json", ""}},
       ErrGenerationMismatch,
       "config: unlink exige par ativo completo: config: state/credential generation mismatch",
       {"state.json"}},
      {"broken state",
       {{"state.json", "{\"schema_version\":\"2\"}"}},
       ErrGenerationMismatch,
       "config: state/credential generation mismatch\n",
       {"state.json"}},
  };
  auto start = Snapshot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the directory before each case so that files left by the previous case cannot affect
    // the result.
    for (const auto& n : ListDir(dirPath())) ::unlink(path(n).c_str());
    for (const auto& [name, content] : c.files) {
      WriteFile(path(name), content.empty() ? start[name] : content);
    }
    base::Error err = store_.Clear();
    if (c.want) {
      EXPECT_TRUE(base::Is(err, c.want)) << err.Message();
      // rfind with position 0 is a prefix check, so further causes after the expected text are
      // allowed.
      EXPECT_EQ(err.Message().rfind(c.message, 0), 0u) << err.Message();
    } else {
      EXPECT_OK(err);
    }
    EXPECT_EQ(ListDir(dirPath()), c.after);
  }
}

// Each case restores the armed files and then breaks one thing that the journal's hashes cover.
// Clear must report a mismatch followed by the pending-recovery text and must change nothing.
// Start-up must still report the intent as pending.
TEST_F(UnlinkTest, ClearOverAnIntentThatNoLongerMatchesChangesNothing) {
  Config active = Active(true);
  ASSERT_OK(store_.ArmUnlinkIntent(&active));
  auto armed = Snapshot();
  struct Case {
    const char* name;
    void (*breakIt)(const LinuxStore&);
  } cases[] = {
      {"prepared state lost",
       [](const LinuxStore& s) { ::unlink((s.statePath() + ".new").c_str()); }},
      {"prepared state changed",
       [](const LinuxStore& s) { WriteFile(s.statePath() + ".new", "other"); }},
      {"active pair changed", [](const LinuxStore& s) { WriteFile(s.credentialsPath(), "other"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, content] : armed) WriteFile(path(name), content);
    c.breakIt(store_);
    auto before = Snapshot();
    base::Error err = store_.Clear();
    EXPECT_EQ(err.Message(),
              "config: state/credential generation mismatch\n"
              "config: recuperacao de unlink confirmado pendente");
    EXPECT_EQ(Snapshot(), before);
    EXPECT_TRUE(store_.RecoverPendingTransaction().SameAs(ErrUnlinkOutcomePending));
  }
  // An invalid intent: at start-up its own sentinel, in Clear a mismatch.
  linuxTransaction bad = Journal();
  // A prepared phase is not valid for an intent journal. Start-up reports the unknown phase with
  // the unlink-outcome sentinel, while Clear reports it as a generation mismatch.
  bad.Phase = JournalPhase::kPrepared;
  PutJournal(bad);
  EXPECT_EQ(store_.RecoverPendingTransaction().Message(),
            "config: fase de unlink intent desconhecida \"prepared\"\n"
            "config: resultado de unlink pendente");
  EXPECT_EQ(store_.Clear().Message(),
            "config: fase de unlink intent desconhecida \"prepared\"\n"
            "config: state/credential generation mismatch");
}

// Turns the armed journal into a confirmed unlink and runs recovery both at start-up and through
// Clear over the same cases. Recovery completes the unlink when the unlinked state sits in
// state.json or still in state.json.new, including a committed journal whose credential is already
// gone. When neither holds it, or when confirmation is false, recovery errs and writes nothing.
TEST_F(UnlinkTest, ConfirmedUnlinkRecoveryDecisionTable) {
  Config active = Active(true);
  ASSERT_OK(store_.ArmUnlinkIntent(&active));
  linuxTransaction confirmed = Journal();
  confirmed.Kind = JournalKind::kUnlinkConfirmed;
  confirmed.Phase = JournalPhase::kPrepared;
  confirmed.CloudRevocationConfirmed = true;
  PutJournal(confirmed);
  auto start = Snapshot();
  // A copy of the prepared unlinked state, used by cases in which it has already been moved into
  // state.json.
  const std::string unlinked = start["state.json.new"];

  enum Want { kCleared, kNoCandidate, kInvalid };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Want want;
  } cases[] = {
      {"state.json already unlinked, credentials still there",
       [&] {
         WriteFile(store_.statePath(), unlinked);
         ::unlink((store_.statePath() + ".new").c_str());
       },
       kCleared},
      {"only the prepared state has it", [] {}, kCleared},
      {"committed, credential already gone",
       [&] {
         WriteFile(store_.statePath(), unlinked);
         ::unlink(store_.credentialsPath().c_str());
         linuxTransaction t = confirmed;
         t.Phase = JournalPhase::kCommitted;
         PutJournal(t);
       },
       kCleared},
      {"neither has it", [&] { ::unlink((store_.statePath() + ".new").c_str()); }, kNoCandidate},
      {"invalid",
       [&] {
         linuxTransaction t = confirmed;
         t.CloudRevocationConfirmed = false;
         PutJournal(t);
       },
       kInvalid},
  };
  for (bool atStartUp : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.name << (atStartUp ? " at start-up" : " in Clear"));
      for (const auto& n : ListDir(dirPath())) ::unlink(path(n).c_str());
      for (const auto& [name, content] : start) WriteFile(path(name), content);
      c.arrange();
      auto before = Snapshot();
      // Both entry points follow the same decision. Only the final sentinel of the invalid case
      // differs between them.
      base::Error err = atStartUp ? store_.RecoverPendingTransaction() : store_.Clear();
      switch (c.want) {
        case kCleared:
          EXPECT_OK(err);
          ExpectUnlinked();
          break;
        case kNoCandidate:
          EXPECT_EQ(err.Message(),
                    "config: nenhum candidato integro para state.json: config: state/credential "
                    "generation mismatch\nconfig: recuperacao de unlink confirmado pendente");
          EXPECT_EQ(Snapshot(), before);
          break;
        case kInvalid:
          EXPECT_EQ(err.Message(),
                    std::string("config: transaction.json unlink_confirmed invalido\n") +
                        (atStartUp ? "config: recuperacao de unlink confirmado pendente"
                                   : "config: state/credential generation mismatch"));
          EXPECT_EQ(Snapshot(), before);
          break;
      }
    }
  }
  // While it is pending the gate refuses with its sentinel and Load marks it.
  for (const auto& [name, content] : start) WriteFile(path(name), content);
  // With the confirmed journal restored, the mutation gate refuses with its own sentinel, and Load
  // marks the intent as armed.
  EXPECT_TRUE(store_.PrepareMutation().SameAs(ErrConfirmedUnlinkRecoveryPending));
  EXPECT_TRUE(store_.Load().config->UnlinkIntentArmed);
}

TEST_F(UnlinkTest, ClearRetriesOnceAndThenReportsThePendingClearing) {
  Config active = Active(true);
  ASSERT_OK(store_.ArmUnlinkIntent(&active));
  base::Error injected = base::Error::New("injected");
  int failures = 0;
  // Fails removal of credentials.cred for the first `times` attempts, counting in the shared
  // failures variable. Every other removal passes through.
  auto failCredRemoval = [&](int times) {
    return testutil::RemoveHook([&, times](const std::string& p) -> base::Error {
      if (p == store_.credentialsPath() && failures < times) {
        ++failures;
        return injected;
      }
      return env_.target()->RemoveFile(p);
    });
  };
  {
    auto hooks = env_.Replace(failCredRemoval(1));
    // One failed removal is absorbed by the single retry inside Clear.
    EXPECT_OK(store_.Clear());  // the retry finished it
  }
  ExpectUnlinked();

  // Saving the old binding again restores the pair, so a second intent can be armed.
  Config old = old_;
  ASSERT_OK(store_.Save(&old));
  ASSERT_OK(store_.ArmUnlinkIntent(&active));
  failures = 0;
  {
    auto hooks = env_.Replace(failCredRemoval(2));
    base::Error err = store_.Clear();
    // Two failures exhaust the retry. Clear stops after exactly two attempts, leaving an
    // unlink-confirmed journal that start-up recovery then completes.
    EXPECT_TRUE(base::Is(err, ErrConfirmedUnlinkRecoveryPending)) << err.Message();
    EXPECT_EQ(failures, 2);
  }
  EXPECT_EQ(Journal().Kind, JournalKind::kUnlinkConfirmed);
  EXPECT_OK(store_.RecoverPendingTransaction());
  ExpectUnlinked();
}

}  // namespace
}  // namespace quillmere::config
