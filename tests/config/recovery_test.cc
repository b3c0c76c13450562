// Start-up recovery and its shared file steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/durable.h"
#include "config/file_ops.h"
#include "config/journal.h"
#include "config/store_linux.h"
#include "store_test_util.h"
#include "support/ok.h"
#include "support/temp_dir.h"

namespace quillmere::config {
namespace {

using testutil::Exists;
using testutil::ListDir;
using testutil::ReadFile;
using testutil::SampleConfig;
using testutil::WriteFile;

class RecoveryTest : public ::testing::Test {
 protected:
  std::string dirPath() const { return tmp_.path().string(); }
  // Live pair `old`, staged pair `next`, and the journal a promotion would
  // write for them (not yet on disk).
  linuxTransaction StagedReplacement(bool withPrevious) {
    // Without a previous pair, the previous hashes are taken from files that are absent. An empty
    // expected hash, as placeExpected shows, stands for an absent file.
    if (withPrevious) {
      Config old = old_;
      EXPECT_OK(store_.Save(&old));
    }
    Config next = next_;
    // SaveStaging writes the ".new" state and credentials files beside the live ones.
    EXPECT_OK(store_.SaveStaging(&next));
    linuxTransaction t;
    t.SchemaVersion = "1";
    t.TransactionID = std::string(32, '9');
    t.Kind = JournalKind::kBindingReplace;
    t.Phase = JournalPhase::kPrepared;
    if (withPrevious) t.PreviousGeneration = *store_.TEST_stateGeneration(store_.statePath());
    // The next generation is read from the staged state file, so the journal names exactly what
    // was staged.
    t.NextGeneration = *store_.TEST_stateGeneration(store_.statePath() + ".new");
    t.PreviousStateSHA256 = *fileSHA256(store_.statePath());
    t.PreviousCredentialSHA256 = *fileSHA256(store_.credentialsPath());
    t.NextStateSHA256 = *fileSHA256(store_.statePath() + ".new");
    t.NextCredentialSHA256 = *fileSHA256(store_.credentialsPath() + ".new");
    t.StartedAt = "2026-01-02T03:04:05Z";
    return t;
  }
  // Does the rename a promotion makes, moving the staged file over the live one, and asserts that
  // it succeeded.
  void Promote(const std::string& what) {
    ASSERT_EQ(::rename((dirPath() + "/" + what + ".new").c_str(), (dirPath() + "/" + what).c_str()),
              0);
  }

  testing::TempDir tmp_;
  testutil::HookedEnv env_{testutil::FakeCryptoHooks()};
  // Declared after tmp_ and env_ because it is built from both, and members are initialised in
  // declaration order.
  LinuxStore store_{&env_, tmp_.path().string()};
  Config old_ = SampleConfig("old");
  Config next_ = SampleConfig("new");
};

TEST_F(RecoveryTest, NoJournalDiscardsStrayStagingOnly) {
  Config old = old_;
  ASSERT_OK(store_.Save(&old));
  std::string state = ReadFile(store_.statePath());
  WriteFile(store_.statePath() + ".new", "stray");
  // A file with this temporary-name pattern is treated as stray too.
  WriteFile(dirPath() + "/.quillmere-linux-1.tmp", "stray");
  EXPECT_OK(store_.RecoverPendingTransaction());
  // Only the live pair is left, and its bytes are unchanged.
  EXPECT_EQ(ListDir(dirPath()), (std::vector<std::string>{"credentials.cred", "state.json"}));
  EXPECT_EQ(ReadFile(store_.statePath()), state);
  // Running it again finds nothing to do.
  EXPECT_OK(store_.RecoverPendingTransaction());
  EXPECT_EQ(*store_.Load().config, old_);
}

// Start-up's closing flush waits on the disk while Load waits for the
// decryption: the two overlap, and neither result comes back early.
TEST_F(RecoveryTest, StartUpFlushesWhileLoadDecryptsAndReturnsAfterBoth) {
  Config old = old_;
  ASSERT_OK(store_.Save(&old));
  WriteFile(store_.statePath() + ".new", "stray");
  std::mutex mu;
  std::condition_variable cv;
  bool decrypting = false, flushing = false;
  std::atomic<bool> flushed = false;
  bool sawTheOther = false;  // the flush saw the decryption under way
  // The original decrypt is kept so that the hook can still return a real plaintext after the
  // rendezvous.
  auto decrypt = env_.calls().decrypt;
  testutil::EnvCalls h;
  h.decrypt = [&](const base::Context& ctx, const std::string& cipher) {
    {
      std::unique_lock lock(mu);
      decrypting = true;
      cv.notify_all();
      // The decrypt waits, up to five seconds, for the flush to start, so a start-up that runs
      // them one after the other fails instead of hanging.
      cv.wait_for(lock, std::chrono::seconds(5), [&] { return flushing; });
    }
    return decrypt(ctx, cipher);
  };
  h.syncDir = [&](const std::string&) {
    {
      std::unique_lock lock(mu);
      flushing = true;
      cv.notify_all();
      // True only if the flush was waiting while a decryption was already under way.
      sawTheOther = cv.wait_for(lock, std::chrono::seconds(5), [&] { return decrypting; });
    }
    // The delay makes the flush finish late, so a RecoverAndLoad that returned before it would
    // leave flushed false.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flushed = true;
    return base::Error();
  };
  auto hooks = env_.Replace(h);
  StartUp start = store_.RecoverAndLoad();
  EXPECT_TRUE(flushed);
  EXPECT_TRUE(sawTheOther) << "the flush ran before or after the decryption, not beside it";
  EXPECT_OK(start.recovery);
  EXPECT_OK(start.loaded.err);
  ASSERT_TRUE(start.loaded.config.has_value());
  EXPECT_EQ(*start.loaded.config, old_);
  // The stray staged file is still removed when start-up does both jobs at once.
  EXPECT_EQ(ListDir(dirPath()), (std::vector<std::string>{"credentials.cred", "state.json"}));
}

// A flush that fails is recovery's failure, as it is for
// RecoverPendingTransaction, and the binding is loaded all the same.
TEST_F(RecoveryTest, StartUpReportsAFailedFlushBesideTheLoadedBinding) {
  Config old = old_;
  ASSERT_OK(store_.Save(&old));
  const base::Error failed = base::Error::New("flush failed");
  testutil::EnvCalls h;
  // The failure comes back wrapped in a "sync dir" message; base::Is still finds the original
  // error through it.
  h.syncDir = [&](const std::string&) { return base::Errorf("sync dir: {}", failed); };
  auto hooks = env_.Replace(h);
  EXPECT_TRUE(base::Is(store_.RecoverPendingTransaction(), failed));
  StartUp start = store_.RecoverAndLoad();
  // The flush error becomes start-up's recovery error, while the load succeeds on its own.
  EXPECT_TRUE(base::Is(start.recovery, failed)) << start.recovery.Message();
  EXPECT_OK(start.loaded.err);
  ASSERT_TRUE(start.loaded.config.has_value());
  EXPECT_EQ(*start.loaded.config, old_);
}

TEST_F(RecoveryTest, JournalsThatAreNotFinishedHereChangeNothing) {
  linuxTransaction base = StagedReplacement(true);
  // Copies the valid staged journal and applies one change, so each case differs from a finishable
  // journal in one way.
  auto with = [&](auto fn) {
    linuxTransaction t = base;
    fn(t);
    return t;
  };
  struct Case {
    const char* name;
    std::string journal;
    // Sentinels the error must wrap; the unreadable journal wraps none.
    std::vector<base::Error> want;
    // A prefix ending in a newline or a space is matched as a start of the message; any other
    // prefix must equal the whole message.
    std::string messagePrefix;
  } cases[] = {
      {"unknown kind",
       encodeTransaction(with([](auto& t) { testutil::UnknownKind(t, "rename"); })),
       {ErrGenerationMismatch},
       "config: kind de transacao desconhecido \"rename\"\n"},
      {"invalid replace",
       encodeTransaction(with([](auto& t) { t.NextGeneration = ""; })),
       {ErrGenerationMismatch},
       "config: transaction.json binding_replace invalido\n"},
      {"unlink intent",
       encodeTransaction(with([](auto& t) {
         t.Kind = JournalKind::kUnlinkIntent;
         t.Phase = JournalPhase::kCloudRequestMayHaveCommitted;
         // An unlink intent carries no next generation or next credential hash.
         t.NextGeneration = t.NextCredentialSHA256 = "";
       })),
       {ErrUnlinkOutcomePending},
       "config: resultado de unlink pendente"},
      {"invalid unlink intent",
       encodeTransaction(with([](auto& t) {
         t.Kind = JournalKind::kUnlinkIntent;
         t.Phase = JournalPhase::kPrepared;
         // Prepared is not a phase an unlink intent may hold, and the error quotes the phase it
         // found.
         t.NextGeneration = t.NextCredentialSHA256 = "";
       })),
       {ErrUnlinkOutcomePending},
       "config: fase de unlink intent desconhecida \"prepared\"\n"},
      {"armed refresh guard",
       encodeTransaction(with([](auto& t) {
         t.Kind = JournalKind::kRefreshGuard;
         t.Phase = JournalPhase::kCloudRequestMayHaveCommitted;
         // A refresh guard names no next pair at all.
         t.NextGeneration = t.NextStateSHA256 = t.NextCredentialSHA256 = "";
       })),
       {ErrRefreshRecoveryPending},
       "config: recuperacao de refresh pendente"},
      {"invalid confirmed unlink",
       encodeTransaction(with([](auto& t) { t.Kind = JournalKind::kUnlinkConfirmed; })),
       {ErrConfirmedUnlinkRecoveryPending},
       "config: transaction.json unlink_confirmed invalido\n"},
      {"invalid supersession",
       encodeTransaction(with([](auto& t) { t.Kind = JournalKind::kBindingSupersession; })),
       {ErrRelinkRecoveryPending},
       "config: transaction.json binding_supersession invalido\n"},
      {"unreadable journal", "{\"kind\":", {}, "config: parse transaction.json: "},
  };
  for (const auto& c : cases) {
    // Each case overwrites the journal, while the staged and live files from StagedReplacement
    // stay in place.
    WriteFile(store_.journalPath(), c.journal);
    auto before = ListDir(dirPath());
    std::vector<std::string> contents;
    for (const auto& n : before) contents.push_back(ReadFile(dirPath() + "/" + n));
    base::Error err = store_.RecoverPendingTransaction();
    ASSERT_TRUE(err) << c.name;
    for (const auto& w : c.want) EXPECT_TRUE(base::Is(err, w)) << c.name << ": " << err.Message();
    bool exact =
        !c.messagePrefix.empty() && c.messagePrefix.back() != '\n' && c.messagePrefix.back() != ' ';
    if (exact) {
      EXPECT_EQ(err.Message(), c.messagePrefix) << c.name;
    } else {
      // rfind with position 0 can only match at the start, so this is a starts-with check.
      EXPECT_EQ(err.Message().rfind(c.messagePrefix, 0), 0u) << c.name << ": " << err.Message();
    }
    // Refusal must leave the same file names and the same bytes in every file, the journal
    // included.
    EXPECT_EQ(ListDir(dirPath()), before) << c.name;
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(ReadFile(dirPath() + "/" + before[i]), contents[i]) << c.name << " " << before[i];
    }
  }
}

TEST_F(RecoveryTest, PreparedWithLivePairAlreadyNewFinishesWithoutRenames) {
  linuxTransaction t = StagedReplacement(true);
  // The live pair is moved to ".prev" and the staged pair promoted, so disk already holds the
  // finished swap while the journal still says prepared.
  ASSERT_EQ(::rename(store_.statePath().c_str(), (store_.statePath() + ".prev").c_str()), 0);
  ASSERT_EQ(
      ::rename(store_.credentialsPath().c_str(), (store_.credentialsPath() + ".prev").c_str()), 0);
  Promote("credentials.cred");
  Promote("state.json");
  WriteFile(store_.journalPath(), encodeTransaction(t));
  int renames = 0;
  testutil::EnvCalls h;
  h.rename = [&](const std::string& a, const std::string& b) {
    if (!testutil::IsTempFile(a)) ++renames;  // the journal's atomic write is not one
    return env_.target()->RenameFile(a, b);
  };
  auto hooks = env_.Replace(h);
  EXPECT_OK(store_.RecoverPendingTransaction());
  // Recovery sees that the new pair is already live and does no renames of its own.
  EXPECT_EQ(renames, 0);
  // Both backups and the journal are removed, leaving only the new pair.
  EXPECT_EQ(ListDir(dirPath()), (std::vector<std::string>{"credentials.cred", "state.json"}));
  EXPECT_EQ(*store_.Load().config, next_);
}

TEST_F(RecoveryTest, RollbackOfAFirstBindingLeavesNoBinding) {
  // No previous binding: the journal's previous side is two absent files.
  linuxTransaction t = StagedReplacement(false);
  // Only the credentials are promoted, and the state file stays staged.
  Promote("credentials.cred");
  t.Phase = JournalPhase::kRollbackRequired;
  WriteFile(store_.journalPath(), encodeTransaction(t));
  EXPECT_OK(store_.RecoverPendingTransaction());
  // Rolling back to an absent pair removes the promoted credentials, the staged state and the
  // journal.
  EXPECT_TRUE(ListDir(dirPath()).empty());
  EXPECT_TRUE(store_.Load().noLocalState);
}

TEST_F(RecoveryTest, MissingBackupLeavesTheJournalForInspection) {
  linuxTransaction t = StagedReplacement(true);
  // The credentials backup is deleted after the promotion, so rolling back has no intact copy to
  // restore.
  ASSERT_EQ(
      ::rename(store_.credentialsPath().c_str(), (store_.credentialsPath() + ".prev").c_str()), 0);
  Promote("credentials.cred");
  ASSERT_EQ(::unlink((store_.credentialsPath() + ".prev").c_str()), 0);
  WriteFile(store_.journalPath(), encodeTransaction(t));
  base::Error err = store_.RecoverPendingTransaction();
  EXPECT_EQ(err.Message(),
            "config: nenhum candidato integro para credentials.cred: config: state/credential "
            "generation mismatch");
  // The journal stays for inspection, now moved to the rollback phase.
  EXPECT_TRUE(Exists(store_.journalPath()));
  EXPECT_EQ(store_.TEST_readJournal()->Phase, JournalPhase::kRollbackRequired);
  // While that journal remains, PrepareMutation refuses new changes.
  EXPECT_TRUE(base::Is(store_.PrepareMutation(), ErrPromotionRecoveryPending));
}

TEST_F(RecoveryTest, FinishRefusesAPairThatMatchesNeitherSide) {
  // The journal says committed while the old pair is still live and the new pair is only staged,
  // and finishing from here is refused.
  linuxTransaction t = StagedReplacement(true);
  t.Phase = JournalPhase::kCommitted;
  WriteFile(store_.journalPath(), encodeTransaction(t));
  auto before = ListDir(dirPath());
  base::Error err = store_.TEST_finishBindingTransaction(t);
  EXPECT_EQ(err.Message(),
            "config: par escolhido nao coincide com o journal: config: state/credential generation "
            "mismatch");
  // The refusal renames and removes nothing.
  EXPECT_EQ(ListDir(dirPath()), before);
}

TEST(FileOps, PlaceExpectedAndFriends) {
  testing::TempDir tmp;
  testutil::HookedEnv env;
  std::string target = tmp / "t", cand = tmp / "c";
  WriteFile(target, "want");
  std::string want = hashBytes("want");
  // Already there: candidates are not even looked at.
  EXPECT_OK(placeExpected(env, target, want, {tmp / "missing"}));
  WriteFile(target, "other");
  WriteFile(cand, "want");
  // The target itself and missing paths are skipped; the first matching candidate is moved into
  // place, and so it is gone afterwards.
  EXPECT_OK(placeExpected(env, target, want, {target, tmp / "missing", cand}));
  EXPECT_EQ(ReadFile(target), "want");
  EXPECT_FALSE(Exists(cand));
  EXPECT_EQ(
      placeExpected(env, target, hashBytes("x"), {cand}).Message(),
      "config: nenhum candidato integro para t: config: state/credential generation mismatch");
  // An empty hash means the target must be absent, so an existing target is removed.
  EXPECT_OK(placeExpected(env, target, "", {}));
  EXPECT_FALSE(Exists(target));

  // A missing source gives false rather than an error.
  EXPECT_FALSE(*renameIfExists(env, tmp / "missing", tmp / "x"));
  WriteFile(cand, "c");
  EXPECT_TRUE(*renameIfExists(env, cand, target));
  // refuseExisting passes when the path is absent and fails when a file is there.
  EXPECT_OK(refuseExisting(cand));
  EXPECT_EQ(refuseExisting(target).Message(),
            "config: backup transacional inesperado t: config: state/credential generation "
            "mismatch");
  EXPECT_OK(removePath(env, tmp / "missing"));

  // Two empty hashes with both files missing count as a match; with a file present, an empty hash
  // fails.
  auto m = pairMatches(tmp / "missing-state", "", tmp / "missing-cred", "");
  ASSERT_OK(m);
  EXPECT_TRUE(*m);
  EXPECT_FALSE(*pairMatches(target, "", tmp / "missing-cred", ""));

  testutil::EnvCalls h;
  h.rename = [](const std::string&, const std::string&) { return base::Error::New("ro"); };
  h.remove = [](const std::string&) { return base::Error::New("ro"); };
  auto hooks = env.Replace(h);
  // removePath adds the base name to the error, while renameIfExists passes the hook's error
  // through as it is.
  EXPECT_EQ(removePath(env, target).Message(), "config: remover t: ro");
  WriteFile(cand, "want");
  WriteFile(target, "x");
  EXPECT_EQ(renameIfExists(env, cand, target).error().Message(), "ro");
}

}  // namespace
}  // namespace quillmere::config
