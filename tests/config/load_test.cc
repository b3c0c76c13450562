// Load over crafted store directories.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "config/durable.h"
#include "config/journal.h"
#include "config/store_linux.h"
#include "store_test_util.h"
#include "support/ok.h"
#include "support/temp_dir.h"

namespace quillmere::config {
namespace {

using nlohmann::json;
using testutil::FakeEncrypt;
using testutil::WriteFile;

// State and envelope share kGen so a pair built from them matches; kOtherGen exists to build
// mismatches.
const std::string kGen(32, 'a');
const std::string kOtherGen(32, 'b');

// A linked state that loads without error, the base each case patches a single member of.
json LinkedState() {
  return json{
      {"schema_version", "1"},
      {"credential_generation", kGen},
      {"binding_state", "linked"},
      {"api_base", "https://api.example.test/v1"},
      {"endpoint_id", "endpoint-1"},
      {"thing_name", "thing-1"},
      {"iot_endpoint", "broker.example.test"},
      {"friendly_name", "kitchen"},
      {"diagnostics",
       {{"enabled", true}, {"source", "app_settings"}, {"updated_at", "2026-01-02T03:04:05Z"}}},
      {"revocation_pending", false},
      {"refresh_guard_armed", false},
      {"updated_at", "2026-01-02T03:04:05Z"}};
}

// The envelope matching LinkedState's generation, holding the three secrets Load requires.
json Envelope() {
  return json{{"schema_version", "1"},     {"credential_generation", kGen},
              {"iot_token", "tok"},        {"command_signing_key", "key"},
              {"uninstall_token", "unin"}, {"iot_token_expires_at", 1900000000}};
}

// A pending revocation request for the old binding, expecting kGen; the reason varies by case.
json Pending(const char* reason) {
  return json{{"endpoint_id", "old-endpoint"},
              {"thing_name", "old-thing"},
              {"uninstall_token", "old-unin"},
              {"reason", reason},
              {"expected_binding_generation", kGen}};
}

// Builds a host name of exactly n characters from labels of at most 63 'h' joined by dots; for n =
// 130 it makes 63 characters, a dot (64), 63 more (127), a dot (128) and a last label of min(63,
// 2) = 2, ending at 130.
std::string HostOfLength(size_t n) {
  std::string h;
  while (h.size() < n) {
    if (!h.empty()) h += '.';
    h += std::string(std::min<size_t>(63, n - h.size()), 'h');
  }
  return h;
}

// The files a case writes; a nullopt file is not created.
struct Dir {
  std::optional<std::string> state;
  std::optional<std::string> cred;
  std::optional<std::string> journal;
};

// Writes the state as indented JSON and the envelope through FakeEncrypt so the fake crypto hooks
// decrypt it; no journal is written.
Dir Pair(const json& state, const json& envelope) {
  return {state.dump(2), FakeEncrypt(envelope.dump()), std::nullopt};
}

// wantInvalid is checked against BindingInvalid only when a config is returned; the two sentinel
// flags are checked in every case.
struct Case {
  std::string name;
  std::function<Dir()> files;
  bool wantConfig;
  bool wantNoLocalState;
  bool wantInvalid;
  bool wantCredentialInvalid;
  bool wantMismatch;
  std::string wantMessage;  // exact last line, or "" for no error
  // Runs only when Load returned a config.
  std::function<void(const Config&)> check;
};

class LoadTable : public ::testing::Test {
 protected:
  // With fake crypto a credential file holds FakeEncrypt output, and bytes it did not produce fail
  // with the fake's own message.
  testutil::HookedEnv env_{testutil::FakeCryptoHooks()};
};

TEST_F(LoadTable, CraftedDirectories) {
  // merge_patch replaces or adds the members named in the patch and leaves all others as they
  // were.
  auto patch = [](json base, const json& p) {
    base.merge_patch(p);
    return base;
  };
  std::vector<Case> cases = {
      {"no files", [] { return Dir{}; }, true, true, false, false, false, "",
       [](const Config& c) { EXPECT_EQ(c, Config{}); }},
      {"only credentials",
       [] {
         // A credential file without a state file counts as a generation mismatch, yet Load still
         // returns a config, marked invalid.
         return Dir{std::nullopt, "x", std::nullopt};
       },
       true, false, true, false, true, "config: state/credential generation mismatch", nullptr},
      {"unknown key",
       [&] {
         // An unknown state member invalidates the credential; no message is pinned here, so the
         // case checks only the flags.
         return Dir{patch(LinkedState(), {{"extra", 1}}).dump(), "x", {}};
       },
       true, false, true, true, false, "", nullptr},
      {"trailing data",
       [&] {
         // Extra JSON after the state object is rejected, not ignored.
         return Dir{LinkedState().dump() + "{}", "x", {}};
       },
       true, false, true, true, false, "config: state.json invalido: conteudo JSON extra", nullptr},
      {"unlinked with stray credential",
       [&] {
         json s = {{"schema_version", "1"},
                   {"binding_state", "unlinked"},
                   {"diagnostics", {{"enabled", false}}},
                   {"revocation_pending", false},
                   {"refresh_guard_armed", false},
                   {"updated_at", "2026-01-02T03:04:05Z"}};
         // An unlinked state must have no credential file, so the stray "x" is a mismatch.
         return Dir{s.dump(), "x", {}};
       },
       true, false, true, false, true, "config: state/credential generation mismatch", nullptr},
      {"unlinked alone",
       [&] {
         json s = {{"schema_version", "1"},
                   {"binding_state", "unlinked"},
                   {"diagnostics", {{"enabled", false}}},
                   {"revocation_pending", false},
                   {"refresh_guard_armed", false},
                   {"updated_at", "2026-01-02T03:04:05Z"}};
         // The same unlinked state without a credential loads cleanly and is not marked invalid.
         return Dir{s.dump(), {}, {}};
       },
       true, false, false, false, false, "", nullptr},
      {"generation mismatch",
       [&] {
         return Pair(LinkedState(), patch(Envelope(), {{"credential_generation", kOtherGen}}));
       },
       true, false, true, true, true, "config: state/credential generation mismatch", nullptr},
      {"linked without credential file",
       [&] {
         // A linked state needs its credential file; its absence is a mismatch, not an invalid
         // credential.
         return Dir{LinkedState().dump(), {}, {}};
       },
       true, false, true, false, true, "config: state/credential generation mismatch", nullptr},
      {"revocation_pending without request",
       [&] {
         // revocation_pending set with no pending_revoke is refused, and the next case checks the
         // reverse.
         return Pair(patch(LinkedState(), {{"revocation_pending", true}}), Envelope());
       },
       true, false, true, true, false, "config: revocation_pending diverge do envelope", nullptr},
      {"request without revocation_pending",
       [&] {
         return Pair(LinkedState(), patch(Envelope(), {{"pending_revoke", Pending("relink")}}));
       },
       true, false, true, true, false, "config: revocation_pending diverge do envelope", nullptr},
      {"pending revocation for unlink",
       [&] {
         // A pending revocation with reason "unlink" is refused, while the "relink" case below
         // loads.
         return Pair(patch(LinkedState(), {{"revocation_pending", true}}),
                     patch(Envelope(), {{"pending_revoke", Pending("unlink")}}));
       },
       true, false, true, true, false, "config: pending_revoke invalido", nullptr},
      {"pending revocation of another generation",
       [&] {
         json p = Pending("relink");
         // The request must expect the same generation as the state.
         p["expected_binding_generation"] = kOtherGen;
         return Pair(patch(LinkedState(), {{"revocation_pending", true}}),
                     patch(Envelope(), {{"pending_revoke", p}}));
       },
       true, false, true, true, false, "config: pending_revoke pertence a outra geracao", nullptr},
      {"pending relink revocation loads",
       [&] {
         return Pair(patch(LinkedState(), {{"revocation_pending", true}}),
                     patch(Envelope(), {{"pending_revoke", Pending("relink")}}));
       },
       true, false, false, false, false, "",
       [](const Config& c) {
         ASSERT_TRUE(c.PendingRevoke.has_value());
         // The loaded request keeps every field of the envelope's pending_revoke, its uninstall
         // token included.
         EXPECT_EQ(*c.PendingRevoke, (RevokeRequest{"old-endpoint", "old-thing",
                                                    base::Secret("old-unin"), "relink", kGen}));
       }},
      {"invalid binding loads with its secrets",
       [&] {
         // A state marked invalid still loads its secrets and sets BindingInvalid, with no error.
         return Pair(patch(LinkedState(), {{"binding_state", "invalid"}}), Envelope());
       },
       true, false, true, false, false, "",
       [](const Config& c) {
         EXPECT_EQ(c.IotToken, "tok");
         EXPECT_EQ(c.CommandSigningKey, "key");
         EXPECT_EQ(c.UninstallToken, "unin");
       }},
      {"linked loads everything", [&] { return Pair(LinkedState(), Envelope()); }, true, false,
       false, false, false, "",
       [](const Config& c) {
         Config want;
         want.ApiBase = "https://api.example.test/v1";
         want.IotEndpoint = "broker.example.test";
         want.ThingName = "thing-1";
         want.IotToken = base::Secret("tok");
         want.CommandSigningKey = base::Secret("key");
         want.IotTokenExpiresAt = 1900000000;
         want.EndpointID = "endpoint-1";
         want.UninstallToken = base::Secret("unin");
         want.DiagnosticsUploadEnabled = true;
         want.DiagnosticsConsentSource = "app_settings";
         want.DiagnosticsConsentAt = "2026-01-02T03:04:05Z";
         EXPECT_EQ(c, want);
         // A fully linked config reports credentials.
         EXPECT_TRUE(c.HasCredentials());
       }},
      {"host of 253",
       [&] {
         // 253 characters is accepted and 254 is rejected, so the length bound on iot_endpoint
         // lies between them.
         return Pair(patch(LinkedState(), {{"iot_endpoint", HostOfLength(253)}}), Envelope());
       },
       true, false, false, false, false, "", nullptr},
      {"host of 254",
       [&] {
         return Pair(patch(LinkedState(), {{"iot_endpoint", HostOfLength(254)}}), Envelope());
       },
       true, false, true, true, false, "config: iot_endpoint de state.json invalido", nullptr},
      {"host with leading hyphen label",
       [&] {
         // A label starting with a hyphen is refused.
         return Pair(patch(LinkedState(), {{"iot_endpoint", "-a.example.test"}}), Envelope());
       },
       true, false, true, true, false, "config: iot_endpoint de state.json invalido", nullptr},
      {"missing updated_at",
       [&] {
         json s = LinkedState();
         // updated_at is required in the state.
         s.erase("updated_at");
         return Pair(s, Envelope());
       },
       true, false, true, true, false, "config: updated_at de state.json invalido", nullptr},
      {"api_base with query",
       [&] {
         // api_base must be https with no query and, as the next cases show, no user info.
         return Pair(patch(LinkedState(), {{"api_base", "https://a.test/x?y=1"}}), Envelope());
       },
       true, false, true, true, false, "config: api_base de state.json invalida", nullptr},
      {"api_base with user",
       [&] {
         return Pair(patch(LinkedState(), {{"api_base", "https://u@a.test"}}), Envelope());
       },
       true, false, true, true, false, "config: api_base de state.json invalida", nullptr},
      {"api_base over http",
       [&] {
         return Pair(patch(LinkedState(), {{"api_base", "http://a.test"}}), Envelope());
       },
       true, false, true, true, false, "config: api_base de state.json invalida", nullptr},
      {"api_base in capitals with path",
       [&] {
         // The scheme and host are accepted in capitals and the value is kept exactly as written,
         // path included.
         return Pair(patch(LinkedState(), {{"api_base", "HTTPS://A.test/agent/v2"}}), Envelope());
       },
       true, false, false, false, false, "",
       [](const Config& c) { EXPECT_EQ(c.ApiBase, "HTTPS://A.test/agent/v2"); }},
      {"empty credential file",
       [&] {
         // An empty credential file fails its size check.
         return Dir{LinkedState().dump(), "", {}};
       },
       true, false, true, true, false, "config: tamanho de credentials.cred invalido", nullptr},
      {"undecryptable credential",
       [&] {
         // Bytes FakeEncrypt did not produce fail decryption, and the fake's message is carried
         // into the error.
         return Dir{LinkedState().dump(), "garbage", {}};
       },
       true, false, true, true, false, "config: decrypt do envelope falhou: fake decrypt: not ours",
       nullptr},
      {"envelope with unknown key",
       [&] {
         // An unknown envelope member invalidates the credential, as an unknown state member does.
         return Pair(LinkedState(), patch(Envelope(), {{"iot_token_enc", "x"}}));
       },
       true, false, true, true, false, "", nullptr},
      {"envelope missing a secret",
       [&] {
         // An empty secret counts as a missing one.
         return Pair(LinkedState(), patch(Envelope(), {{"uninstall_token", ""}}));
       },
       true, false, true, true, false, "config: envelope sem os tres segredos obrigatorios",
       nullptr},
      {"state over the size bound",
       [&] {
         // One byte over kPersistenceFileLimit fails the read itself, so no config is returned and
         // neither sentinel is set.
         return Dir{std::string(kPersistenceFileLimit + 1, ' '), {}, {}};
       },
       false, false, false, false, false,
       "config: ler state.json: config: state.json excede limite de 1048576 bytes", nullptr},
      {"pending unlink journal marks the binding",
       [&] {
         // A journal holding only the kind and phase of an unlink intent is enough for Load to set
         // UnlinkIntentArmed and mark the binding invalid, with no error.
         Dir d = Pair(LinkedState(), Envelope());
         linuxTransaction t;
         t.SchemaVersion = "1";
         t.TransactionID = std::string(32, 'c');
         t.Kind = JournalKind::kUnlinkIntent;
         t.Phase = JournalPhase::kCloudRequestMayHaveCommitted;
         d.journal = encodeTransaction(t);
         return d;
       },
       true, false, true, false, false, "",
       [](const Config& c) {
         EXPECT_TRUE(c.UnlinkIntentArmed);
         EXPECT_FALSE(c.RefreshGuardArmed);
       }},
      {"armed refresh guard marks the binding",
       [&] {
         // An armed refresh guard sets RefreshGuardArmed and marks the binding invalid, but the
         // secrets still load.
         Dir d = Pair(LinkedState(), Envelope());
         linuxTransaction t;
         t.SchemaVersion = "1";
         t.TransactionID = std::string(32, 'c');
         t.Kind = JournalKind::kRefreshGuard;
         t.Phase = JournalPhase::kCloudRequestMayHaveCommitted;
         t.PreviousGeneration = kGen;
         t.PreviousStateSHA256 = std::string(64, '1');
         t.PreviousCredentialSHA256 = std::string(64, '2');
         t.StartedAt = "2026-01-02T03:04:05Z";
         d.journal = encodeTransaction(t);
         return d;
       },
       true, false, true, false, false, "",
       [](const Config& c) {
         EXPECT_TRUE(c.RefreshGuardArmed);
         EXPECT_FALSE(c.UnlinkIntentArmed);
         EXPECT_EQ(c.IotToken, "tok");
       }},
  };
  // Each case gets its own temporary directory and store, so no file carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    LinuxStore store(&env_, tmp.path().string());
    Dir d = c.files();
    if (d.state) WriteFile(store.statePath(), *d.state);
    if (d.cred) WriteFile(store.credentialsPath(), *d.cred);
    if (d.journal) WriteFile(store.journalPath(), *d.journal);
    // Only names are compared after Load, so this shows Load added or removed no file.
    auto before = testutil::ListDir(tmp.path().string());

    LoadResult r = store.Load();
    EXPECT_EQ(r.config.has_value(), c.wantConfig);
    EXPECT_EQ(r.noLocalState, c.wantNoLocalState);
    if (r.config) {
      EXPECT_EQ(r.config->BindingInvalid, c.wantInvalid);
    }
    EXPECT_EQ(base::Is(r.err, ErrCredentialInvalid), c.wantCredentialInvalid) << r.err.Message();
    EXPECT_EQ(base::Is(r.err, ErrGenerationMismatch), c.wantMismatch) << r.err.Message();
    // When wantMessage is empty but a sentinel is expected, the message is left unchecked.
    if (c.wantMessage.empty()) {
      if (!c.wantCredentialInvalid && !c.wantMismatch) {
        EXPECT_OK(r.err);
      }
    } else {
      std::string msg = r.err.Message();
      // Keeps the text after the last newline, or the whole message when it has one line; joined
      // errors put the sentinel first and the detail last.
      std::string last = msg.substr(msg.rfind('\n') == std::string::npos ? 0 : msg.rfind('\n') + 1);
      EXPECT_EQ(last, c.wantMessage);
    }
    if (c.check && r.config) c.check(*r.config);
    EXPECT_EQ(testutil::ListDir(tmp.path().string()), before) << "Load changed the directory";
  }
}

TEST_F(LoadTable, JoinedMessageCarriesSentinelFirst) {
  testing::TempDir tmp;
  LinuxStore store(&env_, tmp.path().string());
  // Trailing text after the state object yields a message that starts with the
  // ErrCredentialInvalid text on its own line, followed by the detail.
  WriteFile(store.statePath(), "{\"schema_version\":\"1\"} x");
  LoadResult r = store.Load();
  EXPECT_EQ(r.err.Message().rfind("config: credential invalido\nconfig: state.json invalido: ", 0),
            0u)
      << r.err.Message();
}

// The decrypted envelope and the state file go through one decoder, whose
// errors reach the journal: none of them may repeat what it read, and a
// byte-order mark is refused as everywhere else in the agent.
TEST_F(LoadTable, DecodingErrorsNeverQuoteWhatTheyRead) {
  // The secret is embedded in each input so the check below can search the error for "SECRET".
  const std::string secret = "SECRET-iot-token-0123456789";
  const std::string env = Envelope().dump();
  const std::string state = LinkedState().dump();
  struct Case {
    const char* name;
    std::string state, envelope;
    std::string want;  // the error's last line
  };
  // Each case breaks the input at or around the secret, and the expected last line gives only a
  // byte offset or a generic reason.
  const std::vector<Case> cases = {
      {"envelope cut inside a secret", state, R"({"schema_version":"1","iot_token":")" + secret,
       "config: envelope invalido: json: syntax error at byte 63"},
      {"envelope broken after a secret", state,
       R"({"iot_token":")" + secret + R"(" "command_signing_key":"k"})",
       "config: envelope invalido: json: syntax error at byte 64"},
      {"envelope with a member named by a secret", state,
       env.substr(0, env.size() - 1) + R"(,")" + secret + R"(":1})",
       "config: envelope invalido: json: unknown field"},
      {"envelope with a number out of range", state,
       env.substr(0, env.size() - 1) + R"(,"x":1e999)" + "}",
       "config: envelope invalido: json: invalid value before byte 196"},
      {"envelope behind a byte-order mark", state, "\xEF\xBB\xBF" + env,
       "config: envelope invalido: json: invalid character 'ï' looking for beginning of value"},
      {"state behind a byte-order mark", "\xEF\xBB\xBF" + state, env,
       "config: state.json invalido: json: invalid character 'ï' looking for beginning of value"},
      {"state with a member named by a secret",
       state.substr(0, state.size() - 1) + R"(,")" + secret + R"(":1})", env,
       "config: state.json invalido: json: unknown field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir tmp;
    LinuxStore store(&env_, tmp.path().string());
    WriteFile(store.statePath(), c.state);
    WriteFile(store.credentialsPath(), FakeEncrypt(c.envelope));
    LoadResult r = store.Load();
    // Every decoding failure, in state or envelope, surfaces as ErrCredentialInvalid with a config
    // marked invalid.
    ASSERT_TRUE(base::Is(r.err, ErrCredentialInvalid)) << r.err.Message();
    EXPECT_TRUE(r.config && r.config->BindingInvalid);
    std::string msg = r.err.Message();
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
    // When there is no newline, rfind returns npos and npos + 1 wraps to 0, so a one-line message
    // is compared whole.
    EXPECT_EQ(msg.substr(msg.rfind('\n') + 1), c.want);
  }
}

}  // namespace
}  // namespace quillmere::config
