/*
 * Tests the transaction journal: the rules validateTransaction applies to each kind and phase, how
 * kind and phase names decode and encode, and the LinuxStore helpers that read, write, detect and
 * remove transaction.json. Each builder below starts from Replace and changes only the fields its
 * kind treats differently, so a table case can change one field and expect one exact message. The
 * store tests use a real LinuxEnv in a temporary directory. They write journal bytes directly and
 * check the result through the store's TEST_ entry points.
 */
#include "config/journal.h"

#include <gtest/gtest.h>

#include <optional>

#include "base/linux_env.h"
#include "base/os_error.h"
#include "base/time.h"
#include "config/durable.h"
#include "config/store_linux.h"
#include "store_test_util.h"
#include "support/ok.h"
#include "support/temp_dir.h"

namespace quillmere::config {
namespace {

using testutil::ReadFile;
using testutil::ReplaceOnce;
using testutil::UnknownKind;
using testutil::UnknownPhase;
using testutil::UnknownSupersedes;
using testutil::WriteFile;

// The ID and generations are 32 characters and the hashes 64, the lengths the valid cases pass
// with; a single repeated character per field keeps each value easy to spot in encoded output.
const std::string kID(32, '1');
const std::string kGenA(32, 'a');
const std::string kGenB(32, 'b');
const std::string kH1(64, '1');
const std::string kH2(64, '2');
const std::string kH3(64, '3');
const std::string kH4(64, '4');

// A complete binding replace in the prepared phase, with both generations and all four hashes set;
// every other builder derives from it.
linuxTransaction Replace() {
  linuxTransaction t;
  t.SchemaVersion = "1";
  t.TransactionID = kID;
  t.Kind = JournalKind::kBindingReplace;
  t.Phase = JournalPhase::kPrepared;
  t.PreviousGeneration = kGenA;
  t.NextGeneration = kGenB;
  t.PreviousStateSHA256 = kH1;
  t.PreviousCredentialSHA256 = kH2;
  t.NextStateSHA256 = kH3;
  t.NextCredentialSHA256 = kH4;
  t.StartedAt = "2026-01-02T03:04:05Z";
  return t;
}

// A refresh guard as armed: the cloud request may have committed, the previous pair is kept, and
// next generation and next hashes are empty, which the "guard armed with candidate" case requires.
linuxTransaction Guard() {
  linuxTransaction t = Replace();
  t.Kind = JournalKind::kRefreshGuard;
  t.Phase = JournalPhase::kCloudRequestMayHaveCommitted;
  t.NextGeneration = t.NextStateSHA256 = t.NextCredentialSHA256 = "";
  return t;
}

// An unlink intent keeps the guard's previous pair and adds only a next state hash; adding a next
// credential hash makes it invalid, as "intent next cred" checks.
linuxTransaction Intent() {
  linuxTransaction t = Guard();
  t.Kind = JournalKind::kUnlinkIntent;
  t.NextStateSHA256 = kH3;
  return t;
}

// A confirmed unlink must be in the prepared phase, carry CloudRevocationConfirmed, and keep the
// full previous pair.
linuxTransaction Confirmed() {
  linuxTransaction t = Intent();
  t.Kind = JournalKind::kUnlinkConfirmed;
  t.Phase = JournalPhase::kPrepared;
  t.CloudRevocationConfirmed = true;
  return t;
}

// A supersession is a replace with the cloud bootstrap confirmed; only when it supersedes an
// unlink intent does it record the superseded state hash, and a refresh-guard supersession must
// leave that field empty.
linuxTransaction Supersession(JournalKind supersedes) {
  linuxTransaction t = Replace();
  t.Kind = JournalKind::kBindingSupersession;
  t.CloudBootstrapConfirmed = true;
  t.SupersedesKind = supersedes;
  if (supersedes == JournalKind::kUnlinkIntent) t.SupersededStateSHA256 = kH1;
  return t;
}

TEST(ValidateTransaction, EveryKind) {
  struct Case {
    const char* name;
    linuxTransaction tx;
    const char* message;  // nullptr: valid
  };
  // Copies the base transaction, applies one mutation and returns the copy, so each case differs
  // from its builder only by the lambda body.
  auto with = [](linuxTransaction t, auto fn) {
    fn(t);
    return t;
  };
  // A wrongly shaped transaction gets its kind's generic message, a phase the kind does not accept
  // is reported by its text, and an unknown kind or phase is reported by the text that was read.
  std::vector<Case> cases = {
      {"replace", Replace(), nullptr},
      {"replace first binding",
       with(Replace(),
            [](auto& t) {
              // All previous fields empty is a first binding and validates.
              t.PreviousGeneration = t.PreviousStateSHA256 = t.PreviousCredentialSHA256 = "";
            }),
       nullptr},
      {"replace over unlinked state",
       with(Replace(), [](auto& t) { t.PreviousGeneration = t.PreviousCredentialSHA256 = ""; }),
       nullptr},
      {"upper-case id", with(Replace(), [](auto& t) { t.TransactionID = std::string(32, 'A'); }),
       "config: transaction.json com schema/id invalido"},
      {"schema", with(Replace(), [](auto& t) { t.SchemaVersion = "2"; }),
       "config: transaction.json com schema/id invalido"},
      {"replace no next hash", with(Replace(), [](auto& t) { t.NextStateSHA256 = ""; }),
       "config: transaction.json binding_replace invalido"},
      {"replace bad previous gen", with(Replace(), [](auto& t) { t.PreviousGeneration = "x"; }),
       "config: previous_generation invalida"},
      {"replace cred without gen", with(Replace(), [](auto& t) { t.PreviousGeneration = ""; }),
       "config: credential anterior sem geracao"},
      {"replace gen without pair", with(Replace(), [](auto& t) { t.PreviousStateSHA256 = ""; }),
       "config: geracao anterior sem par completo"},
      {"replace phase",
       with(Replace(), [](auto& t) { t.Phase = JournalPhase::kCloudRequestMayHaveCommitted; }),
       "config: fase de binding desconhecida \"cloud_request_may_have_committed\""},
      {"guard armed", Guard(), nullptr},
      {"guard prepared", with(Replace(), [](auto& t) { t.Kind = JournalKind::kRefreshGuard; }),
       nullptr},
      {"guard flags", with(Guard(), [](auto& t) { t.CloudBootstrapConfirmed = true; }),
       "config: transaction.json refresh_guard anterior invalido"},
      {"guard prepared incomplete",
       with(Guard(), [](auto& t) { t.Phase = JournalPhase::kCommitted; }),
       "config: refresh_guard sem candidato novo completo"},
      {"guard armed with candidate", with(Guard(), [](auto& t) { t.NextGeneration = kGenB; }),
       "config: refresh_guard inicial contem candidato novo"},
      {"guard phase", with(Guard(), [](auto& t) { t.Phase = JournalPhase::kRollbackRequired; }),
       "config: fase de refresh desconhecida \"rollback_required\""},
      {"intent", Intent(), nullptr},
      {"intent next cred", with(Intent(), [](auto& t) { t.NextCredentialSHA256 = kH4; }),
       "config: transaction.json unlink_intent invalido"},
      {"intent prepared", with(Intent(), [](auto& t) { t.Phase = JournalPhase::kPrepared; }),
       "config: fase de unlink intent desconhecida \"prepared\""},
      {"confirmed", Confirmed(), nullptr},
      {"confirmed not confirmed",
       with(Confirmed(), [](auto& t) { t.CloudRevocationConfirmed = false; }),
       "config: transaction.json unlink_confirmed invalido"},
      {"confirmed incomplete pair",
       with(Confirmed(), [](auto& t) { t.PreviousCredentialSHA256 = ""; }),
       "config: unlink_confirmed sem par anterior completo"},
      {"confirmed phase",
       with(Confirmed(), [](auto& t) { t.Phase = JournalPhase::kCloudRequestMayHaveCommitted; }),
       "config: fase de unlink desconhecida \"cloud_request_may_have_committed\""},
      {"supersede unlink", Supersession(JournalKind::kUnlinkIntent), nullptr},
      {"supersede refresh", Supersession(JournalKind::kRefreshGuard), nullptr},
      {"supersede other", Supersession(JournalKind::kBindingReplace),
       "config: transaction.json binding_supersession invalido"},
      {"supersede unlink no state",
       with(Supersession(JournalKind::kUnlinkIntent),
            [](auto& t) { t.SupersededStateSHA256 = ""; }),
       "config: supersessao de unlink sem state anterior"},
      {"supersede refresh with state",
       with(Supersession(JournalKind::kRefreshGuard),
            [](auto& t) { t.SupersededStateSHA256 = kH1; }),
       "config: supersessao de refresh contem state de unlink"},
      {"supersede phase",
       with(Supersession(JournalKind::kRefreshGuard),
            [](auto& t) { t.Phase = JournalPhase::kRollbackRequired; }),
       "config: fase de supersessao desconhecida \"rollback_required\""},
      {"unknown kind", with(Replace(), [](auto& t) { UnknownKind(t, "rename"); }),
       "config: kind de transacao desconhecido \"rename\""},
      {"unknown phase", with(Guard(), [](auto& t) { UnknownPhase(t, "armed"); }),
       "config: fase de refresh desconhecida \"armed\""},
      {"supersede unknown",
       with(Supersession(JournalKind::kRefreshGuard),
            [](auto& t) { UnknownSupersedes(t, "guard"); }),
       "config: transaction.json binding_supersession invalido"},
  };
  // A nullptr message means the transaction must validate; otherwise the message is compared
  // exactly, so rewording any message in validateTransaction breaks this test.
  for (const auto& c : cases) {
    base::Error err = validateTransaction(c.tx);
    if (c.message == nullptr) {
      EXPECT_OK(err) << c.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.message) << c.name;
    }
  }
}

// The names are the file format: each one reads as its value and is written
// back byte for byte, and a name this build does not know survives a
// round trip too.
TEST(Journal, KindAndPhaseNamesReadAndWriteBackUnchanged) {
  // Each case holds the JSON text of kind, phase and supersedes_kind, with an empty supersedes
  // meaning the key is omitted, plus the enum values decoding must yield.
  struct Case {
    const char* kind;
    const char* phase;
    const char* supersedes;
    JournalKind wantKind;
    JournalPhase wantPhase;
    // nullopt means no supersedes_kind was read; the last case shows that an unknown or
    // differently cased name decodes to kUnrecognized yet is still encoded back as written.
    std::optional<JournalKind> wantSupersedes;
  } cases[] = {
      {"binding_replace", "prepared", "", JournalKind::kBindingReplace, JournalPhase::kPrepared,
       std::nullopt},
      {"refresh_guard", "cloud_request_may_have_committed", "", JournalKind::kRefreshGuard,
       JournalPhase::kCloudRequestMayHaveCommitted, std::nullopt},
      {"unlink_intent", "committed", "", JournalKind::kUnlinkIntent, JournalPhase::kCommitted,
       std::nullopt},
      {"unlink_confirmed", "rollback_required", "", JournalKind::kUnlinkConfirmed,
       JournalPhase::kRollbackRequired, std::nullopt},
      {"binding_supersession", "prepared", "unlink_intent", JournalKind::kBindingSupersession,
       JournalPhase::kPrepared, JournalKind::kUnlinkIntent},
      {"binding_supersession", "prepared", "refresh_guard", JournalKind::kBindingSupersession,
       JournalPhase::kPrepared, JournalKind::kRefreshGuard},
      {"rename", "half_done", "Refresh_Guard", JournalKind::kUnrecognized,
       JournalPhase::kUnrecognized, JournalKind::kUnrecognized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The input is compact JSON built by hand, while the encoder puts a space after each colon,
    // which is why the searches below look for the spaced form.
    std::string bytes =
        std::string("{\"schema_version\":\"1\",\"transaction_id\":\"") + kID + "\",\"kind\":\"" +
        c.kind + "\",\"phase\":\"" + c.phase + "\"" +
        (*c.supersedes ? std::string(",\"supersedes_kind\":\"") + c.supersedes + "\""
                       : std::string()) +
        ",\"started_at\":\"2026-01-01T00:00:00Z\"}";
    linuxTransaction t;
    // decodeTransaction fills t in place and accepts every case, unknown names included;
    // validation is a separate step.
    ASSERT_OK(decodeTransaction(bytes, t));
    EXPECT_EQ(t.Kind, c.wantKind);
    EXPECT_EQ(t.Phase, c.wantPhase);
    EXPECT_EQ(t.SupersedesKind, c.wantSupersedes);
    std::string encoded = encodeTransaction(t);
    // The kind and phase text must reappear unchanged in the output even when decoding mapped it
    // to kUnrecognized.
    EXPECT_NE(encoded.find(std::string("\"kind\": \"") + c.kind + "\""), std::string::npos);
    EXPECT_NE(encoded.find(std::string("\"phase\": \"") + c.phase + "\""), std::string::npos);
    // supersedes_kind is written only when the input had one, so an absent key stays absent.
    EXPECT_EQ(encoded.find("supersedes_kind") != std::string::npos, *c.supersedes != 0);
    if (*c.supersedes) {
      EXPECT_NE(encoded.find(std::string("\"supersedes_kind\": \"") + c.supersedes + "\""),
                std::string::npos);
    }
  }
}

TEST(Journal, ReadNormalizesLegacyPhaseAndMissingStart) {
  testing::TempDir tmp;
  base::LinuxEnv env;
  LinuxStore store(&env, tmp.path().string());
  linuxTransaction t = Replace();
  // The journal is written with no start time, then edited below to an empty kind and the phase
  // spelled "promote"; reading must turn these into binding_replace, prepared and a parseable RFC
  // 3339 start time.
  t.StartedAt = "";
  std::string bytes = encodeTransaction(t);
  ReplaceOnce(bytes, "\"kind\": \"binding_replace\"", "\"kind\": \"\"");
  ReplaceOnce(bytes, "\"phase\": \"prepared\"", "\"phase\": \"promote\"");
  WriteFile(store.journalPath(), bytes);
  auto read = store.TEST_readJournal();
  ASSERT_OK(read);
  EXPECT_EQ(read->Phase, JournalPhase::kPrepared);
  EXPECT_EQ(read->Kind, JournalKind::kBindingReplace);
  // The missing start time is filled in, not left empty.
  EXPECT_FALSE(read->StartedAt.empty());
  EXPECT_OK(base::ParseRFC3339(read->StartedAt));

  linuxTransaction again = *read;
  // Writing the normalized transaction back stores the current phase name, so the "promote"
  // spelling does not survive a round trip.
  ASSERT_OK(store.TEST_writeJournal(again));
  EXPECT_NE(ReadFile(store.journalPath()).find("\"phase\": \"prepared\""), std::string::npos);
}

TEST(Journal, WriteRefusesAnotherTransactionAndLeavesItUnchanged) {
  testing::TempDir tmp;
  base::LinuxEnv env;
  LinuxStore store(&env, tmp.path().string());
  linuxTransaction first = Replace();
  ASSERT_OK(store.TEST_writeNewJournal(first));
  std::string before = ReadFile(store.journalPath());
  linuxTransaction other = Replace();
  other.TransactionID = std::string(32, '2');
  // A write whose TransactionID differs from the journal on disk is refused with an error wrapping
  // ErrPromotionRecoveryPending, and the file stays byte for byte as before.
  base::Error err = store.TEST_writeJournal(other);
  EXPECT_EQ(err.Message(),
            "config: transaction.json pertence a outra operacao: config: recuperacao de promocao "
            "pendente");
  EXPECT_TRUE(base::Is(err, ErrPromotionRecoveryPending));
  EXPECT_EQ(ReadFile(store.journalPath()), before);
  // Creating a new journal is also refused while one exists.
  EXPECT_TRUE(store.TEST_writeNewJournal(other).SameAs(ErrPromotionRecoveryPending));
}

TEST(Journal, NewJournalOverUnreadableOneIsRefusedWithoutReading) {
  testing::TempDir tmp;
  base::LinuxEnv env;
  LinuxStore store(&env, tmp.path().string());
  WriteFile(store.journalPath(), "{not json");
  linuxTransaction t = Replace();
  // writeNewJournal refuses because the file exists, without parsing it, so an unreadable journal
  // gives the same error as a valid one.
  EXPECT_TRUE(store.TEST_writeNewJournal(t).SameAs(ErrPromotionRecoveryPending));
  // writeJournal reports the unreadable journal instead of overwriting it.
  base::Error err = store.TEST_writeJournal(t);
  // rfind from position 0 checks that the message starts with the parse prefix.
  EXPECT_EQ(err.Message().rfind("config: parse transaction.json: ", 0), 0u) << err.Message();
  EXPECT_EQ(ReadFile(store.journalPath()), "{not json");
  // A journal that cannot be parsed does not count as a pending unlink.
  EXPECT_FALSE(store.TEST_hasPendingUnlinkJournal());
}

TEST(Journal, WriteGivesAMissingIdOneAndEncodesKeysInOrder) {
  testing::TempDir tmp;
  base::LinuxEnv env;
  LinuxStore store(&env, tmp.path().string());
  // Confirmed has no next generation or next credential hash and no bootstrap flag, so the
  // expected bytes below show that empty strings and false flags are left out of the encoding.
  linuxTransaction t = Confirmed();
  t.TransactionID = "";
  // An empty ID is replaced by a new random one stored back into t, which is why t is read after
  // the call.
  ASSERT_OK(store.TEST_writeJournal(t));
  EXPECT_TRUE(validRandomID(t.TransactionID));
  // Keys come in a fixed order with two-space indentation and no trailing newline, so any change
  // to field order or formatting breaks this comparison.
  EXPECT_EQ(ReadFile(store.journalPath()),
            "{\n  \"schema_version\": \"1\",\n  \"transaction_id\": \"" + t.TransactionID +
                "\",\n  \"kind\": \"unlink_confirmed\",\n  \"phase\": \"prepared\",\n"
                "  \"previous_generation\": \"" +
                kGenA +
                "\",\n"
                "  \"previous_state_sha256\": \"" +
                kH1 +
                "\",\n"
                "  \"previous_credential_sha256\": \"" +
                kH2 +
                "\",\n"
                "  \"next_state_sha256\": \"" +
                kH3 +
                "\",\n"
                "  \"cloud_revocation_confirmed\": true,\n"
                "  \"started_at\": \"2026-01-02T03:04:05Z\"\n}");
  EXPECT_TRUE(store.TEST_hasPendingUnlinkJournal());
  ASSERT_OK(store.TEST_removeJournal());
  // Removing an absent journal also succeeds, so removal can be repeated.
  ASSERT_OK(store.TEST_removeJournal());
  EXPECT_FALSE(store.TEST_hasPendingUnlinkJournal());
}

TEST(Journal, PendingUnlinkAndSupersedableGuardDetection) {
  testing::TempDir tmp;
  base::LinuxEnv env;
  LinuxStore store(&env, tmp.path().string());
  struct Case {
    linuxTransaction tx;
    // Every unlink kind, and a supersession of an unlink intent, count as a pending unlink; a
    // supersession of a refresh guard counts as neither.
    bool unlink;
    // Only a refresh guard still in the cloud-request phase counts as supersedable.
    bool guard;
  } cases[] = {
      {Replace(), false, false},
      {Intent(), true, false},
      {Confirmed(), true, false},
      {Supersession(JournalKind::kUnlinkIntent), true, false},
      {Supersession(JournalKind::kRefreshGuard), false, false},
      {Guard(), false, true},
  };
  for (auto& c : cases) {
    // Each case overwrites the same journal file, so detection sees only the current case.
    WriteFile(store.journalPath(), encodeTransaction(c.tx));
    EXPECT_EQ(store.TEST_hasPendingUnlinkJournal(), c.unlink) << c.tx.kindText();
    EXPECT_EQ(store.TEST_hasSupersedableRefreshGuard(), c.guard) << c.tx.kindText();
  }
  // A refresh guard in the prepared phase, built from Replace with its next candidate set, is not
  // supersedable.
  linuxTransaction preparedGuard = Replace();
  preparedGuard.Kind = JournalKind::kRefreshGuard;
  WriteFile(store.journalPath(), encodeTransaction(preparedGuard));
  EXPECT_FALSE(store.TEST_hasSupersedableRefreshGuard());
}

TEST(Journal, StateGenerationReadsTheStagedOrLiveState) {
  testing::TempDir tmp;
  base::LinuxEnv env;
  LinuxStore store(&env, tmp.path().string());
  // A missing state file reports a not-exist error rather than an empty generation.
  EXPECT_TRUE(base::IsNotExist(store.TEST_stateGeneration(store.statePath()).error()));
  WriteFile(store.statePath(), "{\"credential_generation\":\"" + kGenA + "\"}");
  EXPECT_EQ(*store.TEST_stateGeneration(store.statePath()), kGenA);
  // The staged path is read the same way, and a staged file of other content fails with an error
  // that names state.json.new.
  WriteFile(store.statePath() + ".new", "{\"x\":1}");
  auto bad = store.TEST_stateGeneration(store.statePath() + ".new");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("config: parse state.json.new: ", 0), 0u);
}

}  // namespace
}  // namespace quillmere::config
