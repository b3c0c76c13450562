/*
 * Tests the config model's validators and codecs: HTTPS base URLs, DNS hostnames,
 * diagnostics-consent metadata, pending revocation requests, the state file record and the
 * credentials envelope. Most tests check the exact error text, so they pin which rule fires first
 * as well as whether input is rejected. The validateState table starts every case from LinkedState
 * and changes one or two fields. The state file and envelope tests compare byte-exact encodings,
 * then decode and re-encode to get the same bytes back.
 */
#include "config/model.h"

#include <gtest/gtest.h>

#include "base/time.h"
#include "config/records.h"
#include "support/ok.h"

namespace quillmere::config {
namespace {

// The scheme is matched case-insensitively, and a port and path are allowed. User info, any query
// (even a bare "?"), a fragment, an empty host, a non-numeric port and a space in the host are
// each enough to reject.
TEST(ValidHTTPSBase, Rules) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://api.example.test", true},
      {"HTTPS://api.example.test/agent/v1", true},
      {"https://api.example.test:8443/x", true},
      {"https://[::1]:8443", true},
      {"http://api.example.test", false},
      {"ftp://api.example.test", false},
      {"https://user@api.example.test", false},
      {"https://user:pw@api.example.test/x", false},
      {"https://api.example.test/x?y=1", false},
      {"https://api.example.test/x?", false},
      {"https://api.example.test/x#frag", false},
      {"https://", false},
      {"https:///path", false},
      {"https:api.example.test", false},
      {"api.example.test", false},
      {"/relative", false},
      {"", false},
      {"https://api.example.test:port", false},
      {"https://api example.test", false},
  };
  // Streaming the URL makes a failing row name its own input.
  for (const auto& c : cases) EXPECT_EQ(validHTTPSBase(c.url), c.ok) << c.url;
}

TEST(ValidDNSHostname, Rules) {
  // Labels of the 63-character maximum build a name of exactly 253 characters, the longest
  // accepted.
  std::string label63(63, 'a');
  // 63+1+63+1+63+1+61 = 253
  std::string h253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // ASSERT rather than EXPECT: the boundary checks below only mean something if the length
  // arithmetic holds.
  ASSERT_EQ(h253.size(), 253u);
  EXPECT_TRUE(validDNSHostname(h253));
  // 254 characters fail on total length alone, even though every label is still valid.
  EXPECT_FALSE(validDNSHostname(h253 + "c"));
  EXPECT_TRUE(validDNSHostname("a1-b.Example.test"));
  // The trailing-dot absolute form is refused, as is an empty label, a hyphen at either end of a
  // label, a 64-character label and an underscore.
  EXPECT_FALSE(validDNSHostname("example.test."));
  EXPECT_FALSE(validDNSHostname("a..b"));
  EXPECT_FALSE(validDNSHostname("-a.b"));
  EXPECT_FALSE(validDNSHostname("a-.b"));
  EXPECT_FALSE(validDNSHostname(std::string(64, 'a') + ".b"));
  EXPECT_FALSE(validDNSHostname("a_b.test"));
  EXPECT_FALSE(validDNSHostname(""));
}

// validateDiagnostics takes the enabled flag, the source and the timestamp. With the flag off and
// both strings empty it passes. A timestamp without a source fails on the source, so the source is
// checked before the time.
TEST(ValidateDiagnostics, Rules) {
  EXPECT_OK(validateDiagnostics(false, "", ""));
  EXPECT_EQ(validateDiagnostics(true, "", "").Message(),
            "config: diagnostics sem origem explicita");
  EXPECT_EQ(validateDiagnostics(false, "", "2026-01-01T00:00:00Z").Message(),
            "config: diagnostics sem origem explicita");
  // Fractional seconds and a numeric offset both parse, so the time check is not limited to the Z
  // form.
  EXPECT_OK(validateDiagnostics(true, "app_settings", "2026-01-01T00:00:00.5+01:00"));
  EXPECT_OK(validateDiagnostics(false, "app_settings", "2026-01-01T00:00:00Z"));
  EXPECT_EQ(validateDiagnostics(true, "app_settings", "yesterday").Message(),
            "config: diagnostics.updated_at invalido");
  // A well-formed time does not rescue an unaccepted source; "app_settings" is the source these
  // cases accept.
  EXPECT_EQ(validateDiagnostics(true, "cli", "2026-01-01T00:00:00Z").Message(),
            "config: diagnostics.source invalido");
}

TEST(ConfigHelpers, SetPendingRevokeApplyConsentAndHasCredentials) {
  // SetPendingRevoke refuses a null config, and it refuses an empty secret or an empty generation
  // as incomplete.
  EXPECT_EQ(SetPendingRevoke(nullptr, "e", "t", base::Secret("u"), "relink", "").Message(),
            "config: cfg nil");
  Config cfg;
  EXPECT_EQ(SetPendingRevoke(&cfg, "e", "t", base::Secret(""), "relink", "g").Message(),
            "config: revogacao pendente incompleta");
  // A refused request leaves PendingRevoke unset, so no partial record is stored.
  EXPECT_FALSE(cfg.PendingRevoke.has_value());
  ASSERT_OK(SetPendingRevoke(&cfg, "e", "t", base::Secret("u"), "relink", "g"));
  EXPECT_EQ(*cfg.PendingRevoke, (RevokeRequest{"e", "t", base::Secret("u"), "relink", "g"}));

  // ApplyDiagnosticsConsent stores the flag and source and writes the time as UTC text to whole
  // seconds with a Z suffix.
  ApplyDiagnosticsConsent(cfg, true, "app_settings", base::FromUnixSeconds(1767323045));
  EXPECT_TRUE(cfg.DiagnosticsUploadEnabled);
  EXPECT_EQ(cfg.DiagnosticsConsentSource, "app_settings");
  EXPECT_EQ(cfg.DiagnosticsConsentAt, "2026-01-02T03:04:05Z");

  // HasCredentials needs the endpoint, thing name, IoT token and signing key together: without the
  // key it is false, and clearing one field makes it false again.
  Config c;
  c.IotEndpoint = "h";
  c.ThingName = "t";
  c.IotToken = base::Secret("x");
  EXPECT_FALSE(c.HasCredentials());
  c.CommandSigningKey = base::Secret("k");
  EXPECT_TRUE(c.HasCredentials());
  c.ThingName.clear();
  EXPECT_FALSE(c.HasCredentials());
}

TEST(ValidatePendingRevoke, Rules) {
  // validatePendingRevoke needs a non-null request whose generation equals the one passed in and
  // whose reason is "relink". A generation mismatch has its own message, but a wrong reason gets
  // the generic one.
  RevokeRequest r{"e", "t", base::Secret("u"), "relink", "gen"};
  EXPECT_OK(validatePendingRevoke(&r, "gen"));
  EXPECT_EQ(validatePendingRevoke(nullptr, "gen").Message(), "config: pending_revoke invalido");
  EXPECT_EQ(validatePendingRevoke(&r, "other").Message(),
            "config: pending_revoke pertence a outra geracao");
  r.Reason = "unlink";
  EXPECT_EQ(validatePendingRevoke(&r, "gen").Message(), "config: pending_revoke invalido");
}

// A linked state that validateState accepts as it stands. The generation is 32 lowercase
// characters, because the "bad generation" case shows that uppercase is refused.
linuxStateFile LinkedState() {
  linuxStateFile s;
  s.SchemaVersion = "1";
  s.CredentialGeneration = std::string(32, 'a');
  s.BindingState = base::LinkState::kLinked;
  s.EndpointID = "e";
  s.ThingName = "t";
  s.IotEndpoint = "broker.example.test";
  s.UpdatedAt = "2026-01-02T03:04:05Z";
  return s;
}

TEST(ValidateState, FirstFailureWins) {
  struct Case {
    const char* name;
    void (*mutate)(linuxStateFile&);
    // A case with no message must validate; the mismatch flag says whether the error must wrap
    // ErrGenerationMismatch.
    const char* message;  // nullptr: valid
    bool mismatch;
  } cases[] = {
      {"linked", [](linuxStateFile&) {}, nullptr, false},
      {"schema", [](linuxStateFile& s) { s.SchemaVersion = "2"; },
       "config: schema_version de state.json invalida", false},
      {"schema before time",
       [](linuxStateFile& s) {
         // With both the schema and the time broken, the schema error is the one reported.
         s.SchemaVersion = "";
         s.UpdatedAt = "";
       },
       "config: schema_version de state.json invalida", false},
      {"no updated_at", [](linuxStateFile& s) { s.UpdatedAt = ""; },
       "config: updated_at de state.json invalido", false},
      {"api_base query", [](linuxStateFile& s) { s.ApiBase = "https://a.test/?x=1"; },
       "config: api_base de state.json invalida", false},
      {"diagnostics", [](linuxStateFile& s) { s.Diagnostics.Enabled = true; },
       "config: diagnostics sem origem explicita", false},
      {"unlinked with generation",
       [](linuxStateFile& s) { s.BindingState = base::LinkState::kUnlinked; },
       "config: state unlinked com geracao: config: state/credential generation mismatch", true},
      {"unlinked with identity",
       [](linuxStateFile& s) {
         // Clearing the generation moves past the generation check, so the endpoint and thing name
         // left in place trip the binding rule.
         s.BindingState = base::LinkState::kUnlinked;
         s.CredentialGeneration = "";
       },
       "config: state unlinked contem binding", false},
      {"unlinked clean",
       [](linuxStateFile& s) {
         // Resets every field so that no binding data is left over from LinkedState.
         s = linuxStateFile{};
         s.SchemaVersion = "1";
         s.BindingState = base::LinkState::kUnlinked;
         s.UpdatedAt = "2026-01-02T03:04:05Z";
       },
       nullptr, false},
      {"unlinked guard",
       [](linuxStateFile& s) {
         s = linuxStateFile{};
         s.SchemaVersion = "1";
         s.BindingState = base::LinkState::kUnlinked;
         s.UpdatedAt = "2026-01-02T03:04:05Z";
         // An armed refresh guard counts as binding content in an unlinked state.
         s.RefreshGuardArmed = true;
       },
       "config: state unlinked contem binding", false},
      {"bad generation", [](linuxStateFile& s) { s.CredentialGeneration = std::string(32, 'A'); },
       "config: credential_generation invalida: config: state/credential generation mismatch",
       true},
      {"no thing", [](linuxStateFile& s) { s.ThingName = ""; },
       "config: state de binding sem identidade completa", false},
      {"bad host", [](linuxStateFile& s) { s.IotEndpoint = "broker.test."; },
       "config: iot_endpoint de state.json invalido", false},
      {"invalid is a binding state",
       [](linuxStateFile& s) { s.BindingState = base::LinkState::kInvalid; }, nullptr, false},
      {"unknown binding state",
       [](linuxStateFile& s) {
         // Without a parsed state, the raw text is kept and quoted back in the error, with the
         // newline escaped.
         s.BindingState.reset();
         s.UnknownBindingState = "paired\n";
       },
       "config: binding_state invalido \"paired\\n\"", false},
      {"a session's state is never stored",
       [](linuxStateFile& s) { s.BindingState = base::LinkState::kPairing; },
       "config: binding_state invalido \"pairing\"", false},
  };
  for (const auto& c : cases) {
    linuxStateFile s = LinkedState();
    c.mutate(s);
    base::Error err = validateState(s);
    if (c.message == nullptr) {
      EXPECT_OK(err) << c.name << ": " << err.Message();
      continue;
    }
    EXPECT_EQ(err.Message(), c.message) << c.name;
    // Compared both ways: an error that should not wrap the mismatch sentinel fails if it does.
    EXPECT_EQ(base::Is(err, ErrGenerationMismatch), c.mismatch) << c.name;
  }
}

TEST(StateFile, EncodesIndentedInKeyOrderAndDecodesBack) {
  linuxStateFile s = LinkedState();
  s.ApiBase = "https://a.test/<x>";
  s.Diagnostics = {true, "app_settings", "2026-01-02T03:04:05Z"};
  s.RevocationPending = true;
  std::string bytes = encodeStateFile(s);
  // Two-space indent, a fixed key order, false booleans written out, and no trailing newline after
  // the closing brace.
  EXPECT_EQ(bytes,
            "{\n"
            "  \"schema_version\": \"1\",\n"
            "  \"credential_generation\": \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
            "  \"binding_state\": \"linked\",\n"
            "  \"api_base\": \"https://a.test/\\u003cx\\u003e\",\n"
            "  \"endpoint_id\": \"e\",\n"
            "  \"thing_name\": \"t\",\n"
            "  \"iot_endpoint\": \"broker.example.test\",\n"
            "  \"diagnostics\": {\n"
            "    \"enabled\": true,\n"
            "    \"source\": \"app_settings\",\n"
            "    \"updated_at\": \"2026-01-02T03:04:05Z\"\n"
            "  },\n"
            "  \"revocation_pending\": true,\n"
            "  \"refresh_guard_armed\": false,\n"
            "  \"updated_at\": \"2026-01-02T03:04:05Z\"\n"
            "}");
  linuxStateFile back;
  ASSERT_OK(decodeStateFile(bytes, back));
  // Re-encoding the decoded record gives the same bytes, so no field is lost or reordered on the
  // round trip.
  EXPECT_EQ(encodeStateFile(back), bytes);
  // A true result is an error here: an unknown key inside diagnostics and a string where a boolean
  // belongs both make decoding fail.
  EXPECT_TRUE(decodeStateFile("{\"diagnostics\":{\"enabled\":true,\"extra\":1}}", back));
  EXPECT_TRUE(decodeStateFile("{\"revocation_pending\":\"yes\"}", back));
}

TEST(Envelope, CompactEncodingAndValidation) {
  linuxCredentialEnvelope e;
  e.SchemaVersion = "1";
  e.CredentialGeneration = std::string(32, 'a');
  e.IotToken = base::Secret("t");
  e.CommandSigningKey = base::Secret("k");
  e.UninstallToken = base::Secret("u");
  // The envelope is compact, with no whitespace, unlike the indented state file.
  EXPECT_EQ(
      encodeEnvelope(e),
      "{\"schema_version\":\"1\",\"credential_generation\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\","
      "\"iot_token\":\"t\",\"command_signing_key\":\"k\",\"uninstall_token\":\"u\"}");
  linuxStateFile s = LinkedState();
  EXPECT_OK(validateEnvelope(e, s));
  e.PendingRevoke = RevokeRequest{"e", "t", base::Secret("u"), "relink", std::string(32, 'a')};
  // A pending revoke in the envelope needs the state's RevocationPending flag, and the two must
  // agree.
  EXPECT_EQ(validateEnvelope(e, s).Message(), "config: revocation_pending diverge do envelope");
  s.RevocationPending = true;
  EXPECT_OK(validateEnvelope(e, s));
  linuxCredentialEnvelope back;
  // Decoding keeps the pending revoke, secret included.
  ASSERT_OK(decodeEnvelope(encodeEnvelope(e).view(), back));
  EXPECT_EQ(*back.PendingRevoke, *e.PendingRevoke);
  s.CredentialGeneration = std::string(32, 'b');
  // An envelope generation that differs from the state's gives the mismatch sentinel itself.
  EXPECT_TRUE(validateEnvelope(e, s).SameAs(ErrGenerationMismatch));
  e.CredentialGeneration = "short";
  // A malformed generation is reported as a schema error, even though it also differs from the
  // state, so format is checked before the comparison.
  EXPECT_EQ(validateEnvelope(e, s).Message(), "config: schema/geracao do envelope invalida");
}

}  // namespace
}  // namespace quillmere::config
