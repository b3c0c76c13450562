// Commit, staging, promotion, metadata and the mutation gate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "config/durable.h"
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

// Each test gets a fresh temporary directory and a LinuxStore rooted in it. All file and
// encryption calls go through env_, which starts with the fake crypto hooks. Tests swap single
// calls with env_.Replace and keep the result inside a block so the override ends where the block
// closes.
class StoreTest : public ::testing::Test {
 protected:
  std::string dirPath() const { return tmp_.path().string(); }
  testing::TempDir tmp_;
  testutil::HookedEnv env_{testutil::FakeCryptoHooks()};
  // Declaration order matters here: store_ takes &env_ and tmp_'s path, so both members must be
  // built before it.
  LinuxStore store_{&env_, tmp_.path().string()};
};

// Each case breaks one field of an otherwise valid sample config, so the exact expected message
// shows which validation check catches that field.
TEST_F(StoreTest, CommitValidationFirstFailureWins) {
  struct Case {
    const char* name;
    void (*mutate)(Config&);
    const char* message;
  } cases[] = {
      {"no uninstall token", [](Config& c) { c.UninstallToken.clear(); },
       "config: envelope de binding exige os tres segredos"},
      {"no thing name", [](Config& c) { c.ThingName.clear(); },
       "config: binding exige endpoint_id, thing_name e iot_endpoint"},
      {"http api", [](Config& c) { c.ApiBase = "http://api.test"; },
       "config: api_base exige URL HTTPS"},
      {"bad host", [](Config& c) { c.IotEndpoint = "broker_1.test"; },
       "config: iot_endpoint exige hostname"},
      {"consent without source", [](Config& c) { c.DiagnosticsConsentSource.clear(); },
       "config: diagnostics sem origem explicita"},
      {"unlink revocation",
       [](Config& c) {
         // A pending revocation whose reason is "unlink" is rejected. The later tests use
         // "relink", which commits.
         c.PendingRevoke = RevokeRequest{"e", "t", base::Secret("u"), "unlink", ""};
       },
       "config: pending_revoke invalido"},
  };
  // A null config is refused before any path is touched.
  EXPECT_EQ(store_.TEST_commit(nullptr, store_.statePath(), store_.credentialsPath()).Message(),
            "config: cfg nil");
  for (const auto& c : cases) {
    Config cfg = SampleConfig();
    // The commit targets the .new staging paths. The final check shows that no validation failure
    // leaves a file behind, not even a temporary one.
    c.mutate(cfg);
    EXPECT_EQ(
        store_.TEST_commit(&cfg, store_.statePath() + ".new", store_.credentialsPath() + ".new")
            .Message(),
        c.message)
        << c.name;
  }
  EXPECT_TRUE(ListDir(dirPath()).empty());
}

// Two stagings of the same config must each draw a fresh generation that passes validRandomID, so
// a staged pair can never be mistaken for an earlier one.
TEST_F(StoreTest, TwoCommitsDrawDifferentGenerations) {
  Config cfg = SampleConfig();
  ASSERT_OK(store_.SaveStaging(&cfg));
  auto first = store_.TEST_stateGeneration(store_.statePath() + ".new");
  ASSERT_OK(store_.SaveStaging(&cfg));
  auto second = store_.TEST_stateGeneration(store_.statePath() + ".new");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(validRandomID(*first));
  EXPECT_NE(*first, *second);
}

TEST_F(StoreTest, CredentialIsWrittenBeforeStateAndEncryptFailureWritesNothing) {
  std::vector<std::string> order;
  testutil::EnvCalls h;
  // At each directory sync this records whether the staged state exists yet. Getting "cred" and
  // then "state" proves the credential file is synced before the state file is written.
  h.syncDir = [&](const std::string&) {
    order.push_back(Exists(store_.statePath() + ".new") ? "state" : "cred");
    return base::Error();
  };
  {
    auto hooks = env_.Replace(h);
    Config cfg = SampleConfig();
    ASSERT_OK(store_.SaveStaging(&cfg));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"cred", "state"}));

  // This store's directory does not exist yet. The last check of the test shows that a failed
  // encryption does not even create it.
  LinuxStore other(&env_, dirPath() + "/other");
  testutil::EnvCalls bad;
  // An encryption failure is passed up, wrapped with the config prefix.
  bad.encrypt = [](const base::Context&, const base::Secret&) -> base::Result<std::string> {
    return base::Error::New("tool down");
  };
  {
    auto hooks = env_.Replace(bad);
    Config cfg = SampleConfig();
    EXPECT_EQ(other.SaveStaging(&cfg).Message(), "config: cifrar envelope: tool down");
  }
  // An empty ciphertext is rejected as invalid even though encrypt reported success.
  bad.encrypt = [](const base::Context&, const base::Secret&) -> base::Result<std::string> {
    return std::string();
  };
  {
    auto hooks = env_.Replace(bad);
    Config cfg = SampleConfig();
    EXPECT_EQ(other.SaveStaging(&cfg).Message(), "config: ciphertext de envelope invalido");
  }
  EXPECT_FALSE(Exists(dirPath() + "/other"));
}

// After Save, cfg's pending revocation carries the generation of the pair Save just wrote, so Save
// writes that field back through the pointer. Load then returns a config equal to the updated cfg.
TEST_F(StoreTest, SaveRoundTripsAPendingRevocationUnderTheNewGeneration) {
  Config cfg = SampleConfig();
  ASSERT_OK(SetPendingRevoke(&cfg, "old-e", "old-t", base::Secret("old-u"), "relink", ""));
  ASSERT_OK(store_.Save(&cfg));
  auto gen = store_.TEST_stateGeneration(store_.statePath());
  ASSERT_OK(gen);
  EXPECT_EQ(cfg.PendingRevoke->ExpectedBindingGeneration, *gen);
  LoadResult r = store_.Load();
  ASSERT_OK(r.err);
  EXPECT_EQ(*r.config, cfg);
  // The state file only flags that a revocation is pending. Its details travel in the encrypted
  // credential record, as the next test shows.
  EXPECT_NE(ReadFile(store_.statePath()).find("\"revocation_pending\": true"), std::string::npos);
  // A successful Save leaves no staging, temporary or journal file in the directory.
  EXPECT_EQ(ListDir(dirPath()), (std::vector<std::string>{"credentials.cred", "state.json"}));
}

TEST_F(StoreTest, FilesHoldTheExactRecords) {
  std::string plaintext;
  // This wraps the fake encryption to capture the exact plaintext handed to it, while still
  // returning the fake's ciphertext.
  testutil::EnvCalls h = testutil::FakeCryptoHooks();
  auto fakeEncrypt = h.encrypt;
  h.encrypt = [&](const base::Context& ctx, const base::Secret& plain) {
    plaintext = plain.view();
    return fakeEncrypt(ctx, plain);
  };
  auto hooks = env_.Replace(h);
  Config cfg = SampleConfig();
  ASSERT_OK(SetPendingRevoke(&cfg, "old-e", "old-t", base::Secret("old-u"), "relink", ""));
  cfg.BindingInvalid = true;
  cfg.RefreshGuardArmed = true;
  ASSERT_OK(store_.Save(&cfg));
  std::string gen = *store_.TEST_stateGeneration(store_.statePath());
  // The credential record is compact JSON holding the three secrets, the token expiry and the
  // pending revocation. Its expected_binding_generation equals the credential_generation of the
  // same pair.
  EXPECT_EQ(
      plaintext,
      "{\"schema_version\":\"1\",\"credential_generation\":\"" + gen +
          "\",\"iot_token\":\"iot-token-secret-a-0123456789abcdef\",\"command_signing_key\":"
          "\"signing-key-secret-a-0123456789abcdef\",\"uninstall_token\":\"uninstall-token-"
          "secret-a-0123456789abcdef\",\"iot_token_expires_at\":1900000000,\"pending_revoke\":"
          "{\"endpoint_id\":\"old-e\",\"thing_name\":\"old-t\",\"uninstall_token\":\"old-u\","
          "\"reason\":\"relink\",\"expected_binding_generation\":\"" +
          gen + "\"}}");
  std::string state = ReadFile(store_.statePath());
  // updated_at is stamped at write time, so it is read back rather than predicted. Twenty
  // characters fits the "YYYY-MM-DDTHH:MM:SSZ" form, with no fractional seconds.
  std::string updated = nlohmann::json::parse(state)["updated_at"];
  EXPECT_OK(base::ParseRFC3339(updated));
  EXPECT_EQ(updated.size(), 20u);  // whole seconds, UTC
  // The state file is pretty-printed with two-space indents. binding_state "invalid" comes from
  // BindingInvalid, and the diagnostics block comes from the sample config's consent.
  EXPECT_EQ(state,
            "{\n"
            "  \"schema_version\": \"1\",\n"
            "  \"credential_generation\": \"" +
                gen +
                "\",\n"
                "  \"binding_state\": \"invalid\",\n"
                "  \"api_base\": \"https://api.example.test/v1\",\n"
                "  \"endpoint_id\": \"endpoint-a\",\n"
                "  \"thing_name\": \"thing-a\",\n"
                "  \"iot_endpoint\": \"broker-a.iot.example.test\",\n"
                "  \"diagnostics\": {\n"
                "    \"enabled\": true,\n"
                "    \"source\": \"app_settings\",\n"
                "    \"updated_at\": \"2026-01-02T03:04:05Z\"\n"
                "  },\n"
                "  \"revocation_pending\": true,\n"
                "  \"refresh_guard_armed\": true,\n"
                "  \"updated_at\": \"" +
                updated +
                "\"\n"
                "}");
  // The plaintext given to the tool never reaches the disk.
  for (const auto& name : ListDir(dirPath())) {
    // Every sample secret contains the word "secret". Finding it in no file shows that only
    // ciphertext was written.
    EXPECT_EQ(ReadFile(dirPath() + "/" + name).find("secret"), std::string::npos) << name;
  }
}

// A fresh store has nothing staged, so Promote fails while reading the staged generation.
// Comparing rfind(..., 0) with 0 checks only the message prefix.
TEST_F(StoreTest, PromoteWithoutStagingInThisProcess) {
  EXPECT_EQ(store_.Promote().Message().rfind("config: ler geracao do state staged: ", 0), 0u);
  {
    // A different store instance stages into the same directory. store_ did not encrypt that
    // staging itself, so Promote refuses it as a generation mismatch without writing a journal or
    // a live state.
    LinuxStore earlier(&env_, dirPath());
    Config cfg = SampleConfig();
    ASSERT_OK(earlier.SaveStaging(&cfg));
  }
  base::Error err = store_.Promote();
  EXPECT_EQ(
      err.Message(),
      "config: staging mudou depois de cifrado: config: state/credential generation mismatch");
  EXPECT_TRUE(base::Is(err, ErrGenerationMismatch));
  EXPECT_FALSE(Exists(store_.journalPath()));
  EXPECT_FALSE(Exists(store_.statePath()));
}

TEST_F(StoreTest, TamperedStagingIsRefusedBeforeAnyJournal) {
  Config cfg = SampleConfig();
  ASSERT_OK(store_.SaveStaging(&cfg));
  std::string staged = ReadFile(store_.statePath() + ".new");
  // Changing a single byte of the staged state after it was written must make Promote refuse it.
  staged[staged.find("thing-a")] = 'T';
  WriteFile(store_.statePath() + ".new", staged);
  // Counting renames shows that the refusal happens before any file is moved or any journal is
  // written.
  int steps = 0;
  testutil::EnvCalls count;
  count.rename = [&](const std::string&, const std::string&) {
    ++steps;
    return base::Error();
  };
  auto hooks = env_.Replace(count);
  EXPECT_TRUE(base::Is(store_.Promote(), ErrGenerationMismatch));
  EXPECT_EQ(steps, 0);
  EXPECT_FALSE(Exists(store_.journalPath()));
}

// A Promote that fails before its journal exists gives its staged pair up:
// the caller treats that binding as never promoted (a pairing revokes it in
// the cloud), so a later Promote without a new staging must not take it.
TEST_F(StoreTest, FailedPromoteConsumesItsStaging) {
  // The test starts from a live "old" pair and a staged "new" pair.
  Config old = SampleConfig("old");
  ASSERT_OK(store_.Save(&old));
  Config next = SampleConfig("new");
  ASSERT_OK(store_.SaveStaging(&next));
  testutil::EnvCalls h;
  // Every file write fails. The first write Promote attempts is the journal, transaction.json, so
  // Promote fails before the journal exists.
  h.writeFile = [](const std::string& path, std::string_view, mode_t) {
    return base::Error::New("cannot write " + baseName(path));
  };
  {
    auto hooks = env_.Replace(h);
    EXPECT_EQ(store_.Promote().Message(), "cannot write transaction.json");
  }
  // The second Promote finds its staging already given up and reports a mismatch, while the live
  // pair still loads as old.
  EXPECT_TRUE(base::Is(store_.Promote(), ErrGenerationMismatch));
  EXPECT_EQ(*store_.Load().config, old);
}

TEST_F(StoreTest, FirstBindingJournalsEmptyPreviousAndRollbackRemovesPromotedFiles) {
  Config cfg = SampleConfig();
  ASSERT_OK(store_.SaveStaging(&cfg));
  // The journal is read at the first directory sync, just after it is written. This lets the test
  // check what a first binding records: an empty previous generation and empty previous hashes.
  std::optional<linuxTransaction> journaled;
  int syncs = 0;
  testutil::EnvCalls h;
  h.syncDir = [&](const std::string&) -> base::Error {
    ++syncs;
    if (!journaled) journaled = *store_.TEST_readJournal();
    // The sync after the promoting renames (1: journal, 2: backups, 3: promoted pair).
    if (syncs == 3) return base::Error::New("disk gone");
    return {};
  };
  base::Error err;
  {
    auto hooks = env_.Replace(h);
    err = store_.Promote();
  }
  EXPECT_EQ(err.Message(), "config: fsync do par promovido: disk gone");
  ASSERT_TRUE(journaled);
  EXPECT_EQ(journaled->PreviousGeneration, "");
  EXPECT_EQ(journaled->PreviousStateSHA256, "");
  EXPECT_EQ(journaled->PreviousCredentialSHA256, "");
  // The rollback removes the promoted pair and the journal, leaving the directory empty, so Load
  // reports that there is no local state.
  EXPECT_TRUE(ListDir(dirPath()).empty());
  EXPECT_TRUE(store_.Load().noLocalState);
}

TEST_F(StoreTest, LeftOverBackupFailsPromotionAndIsRemovedByTheRollback) {
  Config old = SampleConfig("old");
  ASSERT_OK(store_.Save(&old));
  // A stray .prev backup makes promotion fail. The rollback removes it and leaves only the old
  // pair, still loadable.
  WriteFile(store_.statePath() + ".prev", "stray");
  Config next = SampleConfig("new");
  ASSERT_OK(store_.SaveStaging(&next));
  base::Error err = store_.Promote();
  EXPECT_EQ(err.Message(),
            "config: backup transacional inesperado state.json.prev: config: state/credential "
            "generation mismatch");
  EXPECT_EQ(ListDir(dirPath()), (std::vector<std::string>{"credentials.cred", "state.json"}));
  EXPECT_EQ(*store_.Load().config, old);
}

TEST_F(StoreTest, RollbackThatCannotBeJournaledIsOutcomeUnknown) {
  Config old = SampleConfig("old");
  ASSERT_OK(store_.Save(&old));
  Config next = SampleConfig("new");
  ASSERT_OK(store_.SaveStaging(&next));
  int syncs = 0;
  testutil::EnvCalls h;
  h.syncDir = [&](const std::string&) -> base::Error {
    // Every sync from the second one on fails. The journal sync passes, the sync of the backups
    // fails, and the rollback cannot be made durable either, so the result is reported as outcome
    // unknown.
    return ++syncs >= 2 ? base::Error::New("disk gone") : base::Error();
  };
  base::Error err;
  {
    auto hooks = env_.Replace(h);
    err = store_.Promote();
  }
  EXPECT_TRUE(base::Is(err, ErrPromotionOutcomeUnknown)) << err.Message();
  // The message starts with the backup sync failure and a newline; further joined errors follow
  // it.
  EXPECT_EQ(err.Message().rfind("config: fsync dos backups anteriores: disk gone\n", 0), 0u);
  // The journal is left for whoever comes next; staging is not discarded
  // under it.
  EXPECT_TRUE(store_.DiscardStaging().SameAs(ErrPromotionRecoveryPending));
  // The refused discard leaves the staged state on disk.
  EXPECT_TRUE(testutil::Exists(store_.statePath() + ".new"));
  // With the hooks restored, recovery finishes the rollback and leaves only the old live pair.
  EXPECT_OK(store_.RecoverPendingTransaction());
  EXPECT_EQ(ListDir(dirPath()), (std::vector<std::string>{"credentials.cred", "state.json"}));
  EXPECT_EQ(*store_.Load().config, old);
}

TEST_F(StoreTest, FailedRollbackIsFinishedByTheNextMutation) {
  Config old = SampleConfig("old");
  ASSERT_OK(store_.Save(&old));
  Config next = SampleConfig("new");
  ASSERT_OK(store_.SaveStaging(&next));
  testutil::EnvCalls h;
  int renames = 0;
  // Only non-temporary renames are counted. The first two take the live state and credential to
  // .prev; the rest fail. The backups therefore stay on disk, and the journal is left in
  // kRollbackRequired.
  h.rename = [&](const std::string& from, const std::string& to) -> base::Error {
    // Backups are taken, then every later rename fails (promotion and
    // rollback); the journal's own atomic writes are left alone.
    if (testutil::IsTempFile(from)) return env_.target()->RenameFile(from, to);
    if (++renames > 2) return base::Error::New("read-only");
    return env_.target()->RenameFile(from, to);
  };
  base::Error err;
  {
    auto hooks = env_.Replace(h);
    err = store_.Promote();
  }
  EXPECT_TRUE(base::Is(err, ErrPromotionRecoveryPending)) << err.Message();
  EXPECT_EQ(store_.TEST_readJournal()->Phase, JournalPhase::kRollbackRequired);
  EXPECT_TRUE(Exists(store_.statePath() + ".prev"));
  EXPECT_TRUE(Exists(store_.credentialsPath() + ".prev"));

  // With working renames, PrepareMutation finishes the pending rollback: the backups move back and
  // old is live again.
  ASSERT_OK(store_.PrepareMutation());
  EXPECT_EQ(ListDir(dirPath()), (std::vector<std::string>{"credentials.cred", "state.json"}));
  EXPECT_EQ(*store_.Load().config, old);
}

// A metadata save with no binding writes state.json alone. It is marked "unlinked" and has no
// credential_generation, and Load still accepts it as local state.
TEST_F(StoreTest, SaveMetadataWithoutFilesWritesAnUnlinkedConsentState) {
  Config cfg;
  // The consent time is given in whole Unix seconds and stored in RFC 3339 form, as checked below.
  ApplyDiagnosticsConsent(cfg, true, "app_settings", base::FromUnixSeconds(1767323045));
  ASSERT_OK(store_.SaveMetadata(&cfg));
  EXPECT_EQ(ListDir(dirPath()), std::vector<std::string>{"state.json"});
  auto j = nlohmann::json::parse(ReadFile(store_.statePath()));
  EXPECT_EQ(j["binding_state"], "unlinked");
  EXPECT_EQ(j["diagnostics"], (nlohmann::json{{"enabled", true},
                                              {"source", "app_settings"},
                                              {"updated_at", "2026-01-02T03:04:05Z"}}));
  EXPECT_FALSE(j.contains("credential_generation"));
  LoadResult r = store_.Load();
  EXPECT_OK(r.err);
  EXPECT_FALSE(r.noLocalState);
  EXPECT_TRUE(r.config->DiagnosticsUploadEnabled);
  // A null config is refused here as well. "cli" is not an accepted consent source, whereas
  // "app_settings" is.
  EXPECT_EQ(store_.SaveMetadata(nullptr).Message(), "config: cfg nil");
  cfg.DiagnosticsConsentSource = "cli";
  EXPECT_EQ(store_.SaveMetadata(&cfg).Message(), "config: diagnostics.source invalido");
}

// SaveMetadata rewrites only the diagnostics part of the state. Unknown keys such as friendly_name
// and the credential_generation survive, and the credential file stays byte-identical. A default
// Config stores diagnostics as just enabled=false.
TEST_F(StoreTest, SaveMetadataKeepsEverythingElse) {
  Config cfg = SampleConfig();
  ASSERT_OK(store_.Save(&cfg));
  auto j = nlohmann::json::parse(ReadFile(store_.statePath()));
  j["friendly_name"] = "kitchen";
  WriteFile(store_.statePath(), j.dump(2));
  std::string cred = ReadFile(store_.credentialsPath());

  Config consent;
  ASSERT_OK(store_.SaveMetadata(&consent));
  auto after = nlohmann::json::parse(ReadFile(store_.statePath()));
  EXPECT_EQ(after["friendly_name"], "kitchen");
  EXPECT_EQ(after["credential_generation"], j["credential_generation"]);
  EXPECT_EQ(after["diagnostics"], (nlohmann::json{{"enabled", false}}));
  EXPECT_EQ(ReadFile(store_.credentialsPath()), cred);
  LoadResult r = store_.Load();
  ASSERT_OK(r.err);
  EXPECT_EQ(r.config->IotToken, cfg.IotToken);
  EXPECT_FALSE(r.config->DiagnosticsUploadEnabled);

  // Any journal file, even an empty JSON object, blocks metadata writes as a pending promotion
  // recovery.
  WriteFile(store_.journalPath(), "{}");
  EXPECT_TRUE(store_.SaveMetadata(&consent).SameAs(ErrPromotionRecoveryPending));
}

TEST_F(StoreTest, SaveMetadataRefusesIncoherentFiles) {
  // A credential file with no state file is an orphan, and SaveMetadata refuses it with a
  // generation mismatch.
  WriteFile(store_.credentialsPath(), "x");
  Config consent;
  EXPECT_EQ(store_.SaveMetadata(&consent).Message(),
            "config: credencial orfa sem state: config: state/credential generation mismatch");
  // The orphan also blocks a promotion: the live pair is incoherent.
  Config cfg = SampleConfig();
  // Save cannot promote over the incoherent pair. RecoverPendingTransaction succeeds but leaves
  // the orphan in place, which the test then removes by hand.
  EXPECT_TRUE(base::Is(store_.Save(&cfg), ErrGenerationMismatch));
  ASSERT_OK(store_.RecoverPendingTransaction());
  ASSERT_EQ(::unlink(store_.credentialsPath().c_str()), 0);
  ASSERT_OK(store_.Save(&cfg));
  // Removing the credential of a saved pair leaves a state that names a generation with no
  // credential, which is also incoherent.
  ASSERT_EQ(::unlink(store_.credentialsPath().c_str()), 0);
  base::Error err = store_.SaveMetadata(&consent);
  EXPECT_EQ(err.Message(),
            "config: presenca de state/credential incoerente: config: state/credential generation "
            "mismatch");
}

TEST_F(StoreTest, DiscardStagingRemovesOnlyStagedAndTemporaryFiles) {
  // The directory gets the live pair, both staging suffixes, an exact temporary name, a name that
  // only resembles one, and an unrelated file.
  for (const char* name :
       {"state.json", "credentials.cred", "state.json.new", "credentials.cred.new",
        "state.json.relink.new", "credentials.cred.relink.new", ".quillmere-linux-abc.tmp",
        ".quillmere-linux-abc.tmpx", "settings.json"}) {
    WriteFile(dirPath() + "/" + name, "x");
  }
  ASSERT_OK(store_.DiscardStaging());
  // Only the .new files and the exact .tmp name are removed. The .tmpx look-alike, the live pair
  // and settings.json survive.
  EXPECT_EQ(ListDir(dirPath()),
            (std::vector<std::string>{".quillmere-linux-abc.tmpx", "credentials.cred",
                                      "settings.json", "state.json"}));
  WriteFile(store_.statePath() + ".new", "x");
  // With a journal present, DiscardStaging refuses and leaves staging untouched. A store whose
  // directory is missing has nothing to discard and succeeds.
  WriteFile(store_.journalPath(), "{}");
  EXPECT_TRUE(store_.DiscardStaging().SameAs(ErrPromotionRecoveryPending));
  EXPECT_TRUE(Exists(store_.statePath() + ".new"));
  LinuxStore missing(&env_, dirPath() + "/absent");
  EXPECT_OK(missing.DiscardStaging());
}

TEST_F(StoreTest, DiscardStagingJoinsRemovalFailures) {
  WriteFile(store_.statePath() + ".new", "x");
  WriteFile(store_.credentialsPath() + ".new", "x");
  testutil::EnvCalls h;
  // Removing any existing file fails. Both failures are joined one per line, state first, instead
  // of stopping at the first one.
  h.remove = [this](const std::string& path) {
    return Exists(path) ? base::Error::New("busy") : env_.target()->RemoveFile(path);
  };
  auto hooks = env_.Replace(h);
  base::Error err = store_.DiscardStaging();
  EXPECT_EQ(err.Message(),
            "config: remover state.json.new: busy\nconfig: remover credentials.cred.new: busy");
}

// This builds a binding-replace journal for promoting the current staging over the live pair, with
// generations and SHA-256 hashes read from the files. Every result is dereferenced, so both pairs
// must already exist on disk.
linuxTransaction ReplaceJournal(const LinuxStore& s, JournalPhase phase) {
  linuxTransaction t;
  t.SchemaVersion = "1";
  t.TransactionID = std::string(32, '7');
  t.Kind = JournalKind::kBindingReplace;
  t.Phase = phase;
  t.PreviousGeneration = *s.TEST_stateGeneration(s.statePath());
  t.NextGeneration = *s.TEST_stateGeneration(s.statePath() + ".new");
  t.PreviousStateSHA256 = *fileSHA256(s.statePath());
  t.PreviousCredentialSHA256 = *fileSHA256(s.credentialsPath());
  t.NextStateSHA256 = *fileSHA256(s.statePath() + ".new");
  t.NextCredentialSHA256 = *fileSHA256(s.credentialsPath() + ".new");
  t.StartedAt = "2026-01-02T03:04:05Z";
  return t;
}

// With a kPrepared journal, PrepareMutation looks at the files. If they are unchanged it reports
// pending and touches nothing; if all renames are done it finishes forward, clearing the backups
// and the journal.
TEST_F(StoreTest, PrepareMutationFinishesOnlyWhatRolledForward) {
  Config old = SampleConfig("old");
  ASSERT_OK(store_.Save(&old));
  Config next = SampleConfig("new");
  ASSERT_OK(store_.SaveStaging(&next));
  linuxTransaction t = ReplaceJournal(store_, JournalPhase::kPrepared);
  WriteFile(store_.journalPath(), encodeTransaction(t));

  // Renames not started: pending, nothing touched.
  auto before = ListDir(dirPath());
  EXPECT_TRUE(store_.PrepareMutation().SameAs(ErrPromotionRecoveryPending));
  EXPECT_EQ(ListDir(dirPath()), before);

  // Renames completed before a crash: finished forwards.
  ASSERT_EQ(::rename(store_.statePath().c_str(), (store_.statePath() + ".prev").c_str()), 0);
  ASSERT_EQ(
      ::rename(store_.credentialsPath().c_str(), (store_.credentialsPath() + ".prev").c_str()), 0);
  ASSERT_EQ(::rename((store_.statePath() + ".new").c_str(), store_.statePath().c_str()), 0);
  ASSERT_EQ(::rename((store_.credentialsPath() + ".new").c_str(), store_.credentialsPath().c_str()),
            0);
  EXPECT_OK(store_.PrepareMutation());
  EXPECT_EQ(ListDir(dirPath()), (std::vector<std::string>{"credentials.cred", "state.json"}));
  EXPECT_EQ(*store_.Load().config, next);
}

// Each journal kind maps to its own pending-recovery error, from both PrepareMutation and
// SaveStaging, and no staging is written while the journal exists. A kRollbackRequired
// binding-replace journal with no hashes, and an unrecognized kind, both fall back to the
// promotion error.
TEST_F(StoreTest, PrepareMutationSentinelsByKind) {
  struct Case {
    JournalKind kind;
    JournalPhase phase;
    base::Error want;
  } cases[] = {
      {JournalKind::kUnlinkIntent, JournalPhase::kCloudRequestMayHaveCommitted,
       ErrUnlinkOutcomePending},
      {JournalKind::kUnlinkConfirmed, JournalPhase::kPrepared, ErrConfirmedUnlinkRecoveryPending},
      {JournalKind::kRefreshGuard, JournalPhase::kCloudRequestMayHaveCommitted,
       ErrRefreshRecoveryPending},
      {JournalKind::kRefreshGuard, JournalPhase::kPrepared, ErrRefreshRecoveryPending},
      {JournalKind::kBindingSupersession, JournalPhase::kPrepared, ErrRelinkRecoveryPending},
      {JournalKind::kBindingReplace, JournalPhase::kRollbackRequired,
       ErrPromotionRecoveryPending},  // invalid
      {JournalKind::kUnrecognized, JournalPhase::kPrepared, ErrPromotionRecoveryPending},
  };
  for (const auto& c : cases) {
    linuxTransaction t;
    t.SchemaVersion = "1";
    t.TransactionID = std::string(32, '7');
    t.Kind = c.kind;
    // An unrecognized kind keeps its raw text, "other", so that it can still be encoded.
    if (c.kind == JournalKind::kUnrecognized) t.unrecognized.kind = "other";
    t.Phase = c.phase;
    WriteFile(store_.journalPath(), encodeTransaction(t));
    EXPECT_TRUE(base::Is(store_.PrepareMutation(), c.want)) << t.kindText() << " " << t.phaseText();
    Config cfg = SampleConfig();
    EXPECT_TRUE(base::Is(store_.SaveStaging(&cfg), c.want)) << t.kindText();
    EXPECT_FALSE(Exists(store_.statePath() + ".new"));
  }
  // An unparseable journal yields the promotion error with the parse failure joined after it.
  WriteFile(store_.journalPath(), "not json");
  base::Error err = store_.PrepareMutation();
  EXPECT_TRUE(base::Is(err, ErrPromotionRecoveryPending));
  EXPECT_EQ(err.Message().rfind("config: recuperacao de promocao pendente\nconfig: parse "
                                "transaction.json: ",
                                0),
            0u);
}

}  // namespace
}  // namespace quillmere::config
