/*
 * Encodes, decodes and checks the two on-disk records of a binding: state.json, which is plain
 * text, and the credential envelope, which is kept as a Secret. Each decoder fills a local value
 * and moves it into `out` only when every field has been read, so `out` is left untouched on any
 * error. Decoding accepts any binding_state text, and validateState then judges the state's shape
 * for each state. validateEnvelope then ties the envelope to that state through the generation and
 * the revocation flag.
 */
#include "config/records.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "config/durable.h"

namespace quillmere::config {
namespace {

base::Error readRevokeRequest(const base::Json& v, RevokeRequest& out) {
  base::JsonObjectReader r(v, "RevokeRequest", true);
  r.HideUnknownNames();
  r.String("endpoint_id", out.EndpointID)
      .String("thing_name", out.ThingName)
      .SecretString("uninstall_token", out.UninstallToken)
      .String("reason", out.Reason)
      .String("expected_binding_generation", out.ExpectedBindingGeneration);
  return r.Finish();
}

}  // namespace

std::string linuxStateFile::bindingStateText() const {
  // When the state name is not known, the raw text kept at decode is written back as it was read,
  // so an unknown state survives a rewrite.
  return BindingState ? std::string(base::LinkStateName(*BindingState)) : UnknownBindingState;
}

std::string encodeStateFile(const linuxStateFile& s) {
  base::JsonWriter w(true);
  // binding_state, the diagnostics object with its enabled flag, both flags and updated_at are
  // always written; the identity fields, the generation and the diagnostics source and time are
  // left out when empty.
  w.BeginObject()
      .Field("schema_version", s.SchemaVersion)
      .FieldOmitEmpty("credential_generation", s.CredentialGeneration)
      .Field("binding_state", s.bindingStateText())
      .FieldOmitEmpty("api_base", s.ApiBase)
      .FieldOmitEmpty("endpoint_id", s.EndpointID)
      .FieldOmitEmpty("thing_name", s.ThingName)
      .FieldOmitEmpty("iot_endpoint", s.IotEndpoint)
      .FieldOmitEmpty("friendly_name", s.FriendlyName)
      .Key("diagnostics")
      .BeginObject()
      .Field("enabled", s.Diagnostics.Enabled)
      .FieldOmitEmpty("source", s.Diagnostics.Source)
      .FieldOmitEmpty("updated_at", s.Diagnostics.UpdatedAt)
      .EndObject()
      .Field("revocation_pending", s.RevocationPending)
      .Field("refresh_guard_armed", s.RefreshGuardArmed)
      .Field("updated_at", s.UpdatedAt)
      .EndObject();
  return w.Take();
}

base::Error decodeStateFile(std::string_view bytes, linuxStateFile& out) {
  return decodeStrictJSON(bytes, [&out](const base::Json& v) -> base::Error {
    linuxStateFile s;
    std::string bindingState;
    base::JsonObjectReader r(v, "linuxStateFile", true);
    r.HideUnknownNames();
    r.String("schema_version", s.SchemaVersion)
        .String("credential_generation", s.CredentialGeneration)
        .String("binding_state", bindingState)
        .String("api_base", s.ApiBase)
        .String("endpoint_id", s.EndpointID)
        .String("thing_name", s.ThingName)
        .String("iot_endpoint", s.IotEndpoint)
        .String("friendly_name", s.FriendlyName)
        .Bool("revocation_pending", s.RevocationPending)
        .Bool("refresh_guard_armed", s.RefreshGuardArmed)
        .String("updated_at", s.UpdatedAt);
    // The diagnostics object is taken raw before Finish and read with its own reader afterwards,
    // so errors in its fields are reported under "linuxStateFile.diagnostics".
    const base::Json* diag = r.Raw("diagnostics");
    if (base::Error err = r.Finish()) return err;
    // Any text is read; validateState judges it.
    s.BindingState = base::ParseLinkState(bindingState);
    if (!s.BindingState) s.UnknownBindingState = std::move(bindingState);
    // A missing or null diagnostics object leaves the defaults: disabled, no source and no time.
    if (diag != nullptr && !diag->is_null()) {
      base::JsonObjectReader d(*diag, "linuxStateFile.diagnostics", true);
      d.HideUnknownNames();
      d.Bool("enabled", s.Diagnostics.Enabled)
          .String("source", s.Diagnostics.Source)
          .String("updated_at", s.Diagnostics.UpdatedAt);
      if (base::Error err = d.Finish()) return err;
    }
    out = std::move(s);
    return {};
  });
}

// Returned as a Secret because the output contains all three tokens, plus the pending revocation's
// token when one is set.
base::Secret encodeEnvelope(const linuxCredentialEnvelope& e) {
  base::JsonWriter w(false);
  w.BeginObject()
      .Field("schema_version", e.SchemaVersion)
      .Field("credential_generation", e.CredentialGeneration)
      .Field("iot_token", e.IotToken)
      .Field("command_signing_key", e.CommandSigningKey)
      .Field("uninstall_token", e.UninstallToken)
      .FieldOmitEmpty("iot_token_expires_at", e.IotTokenExpiresAt);
  // pending_revoke is written only when set; decodeEnvelope reads a missing or null value back as
  // none.
  if (e.PendingRevoke) {
    const RevokeRequest& p = *e.PendingRevoke;
    w.Key("pending_revoke")
        .BeginObject()
        .Field("endpoint_id", p.EndpointID)
        .Field("thing_name", p.ThingName)
        .Field("uninstall_token", p.UninstallToken)
        .Field("reason", p.Reason)
        .FieldOmitEmpty("expected_binding_generation", p.ExpectedBindingGeneration)
        .EndObject();
  }
  w.EndObject();
  return w.TakeSecret();
}

base::Error decodeEnvelope(std::string_view bytes, linuxCredentialEnvelope& out) {
  return decodeStrictJSON(bytes, [&out](const base::Json& v) -> base::Error {
    linuxCredentialEnvelope e;
    base::JsonObjectReader r(v, "linuxCredentialEnvelope", true);
    r.HideUnknownNames();
    r.String("schema_version", e.SchemaVersion)
        .String("credential_generation", e.CredentialGeneration)
        .SecretString("iot_token", e.IotToken)
        .SecretString("command_signing_key", e.CommandSigningKey)
        .SecretString("uninstall_token", e.UninstallToken)
        .Int64("iot_token_expires_at", e.IotTokenExpiresAt);
    const base::Json* pending = r.Raw("pending_revoke");
    if (base::Error err = r.Finish()) return err;
    // A malformed pending_revoke fails the whole envelope, not just that field.
    if (pending != nullptr && !pending->is_null()) {
      RevokeRequest req;
      if (base::Error err = readRevokeRequest(*pending, req)) return err;
      e.PendingRevoke = std::move(req);
    }
    out = std::move(e);
    return {};
  });
}

base::Error validateState(const linuxStateFile& s) {
  // Checks run in a fixed order and the first failure is returned, so schema and timestamp errors
  // are reported before any error about the binding.
  if (s.SchemaVersion != "1") {
    return base::Error::New("config: schema_version de state.json invalida");
  }
  if (!base::ParseRFC3339(s.UpdatedAt).ok()) {
    return base::Error::New("config: updated_at de state.json invalido");
  }
  if (!s.ApiBase.empty() && !validHTTPSBase(s.ApiBase)) {
    return base::Error::New("config: api_base de state.json invalida");
  }
  if (base::Error err = validateDiagnostics(s.Diagnostics.Enabled, s.Diagnostics.Source,
                                            s.Diagnostics.UpdatedAt)) {
    return err;
  }
  auto unknownState = [&s] {
    return base::Error::New(
        fmt::format("config: binding_state invalido {}", base::Quote(s.bindingStateText())));
  };
  if (!s.BindingState) return unknownState();
  switch (*s.BindingState) {
    case base::LinkState::kUnlinked:
      // Unlinked must be empty: a leftover generation is reported with ErrGenerationMismatch, and
      // any identity, API base or set flag is reported as a binding still present.
      if (!s.CredentialGeneration.empty()) {
        return base::Errorf("config: state unlinked com geracao: {}", ErrGenerationMismatch);
      }
      if (!s.EndpointID.empty() || !s.ThingName.empty() || !s.IotEndpoint.empty() ||
          !s.ApiBase.empty() || s.RevocationPending || s.RefreshGuardArmed) {
        return base::Error::New("config: state unlinked contem binding");
      }
      return {};
    case base::LinkState::kLinked:
    case base::LinkState::kInvalid:
      // Linked and invalid share the same rules. A usable generation comes first, then endpoint,
      // thing and IoT endpoint together, then a DNS-valid IoT endpoint.
      if (!validRandomID(s.CredentialGeneration)) {
        return base::Errorf("config: credential_generation invalida: {}", ErrGenerationMismatch);
      }
      if (s.EndpointID.empty() || s.ThingName.empty() || s.IotEndpoint.empty()) {
        return base::Error::New("config: state de binding sem identidade completa");
      }
      if (!validDNSHostname(s.IotEndpoint)) {
        return base::Error::New("config: iot_endpoint de state.json invalido");
      }
      return {};
    // Pairing is reported like an unknown state, with its name quoted in the error.
    case base::LinkState::kPairing:  // a session's state, never stored
      return unknownState();
  }
  // Reached only when the enum holds a value outside the named cases.
  return unknownState();
}

base::Error validateEnvelope(const linuxCredentialEnvelope& e, const linuxStateFile& s) {
  if (e.SchemaVersion != "1" || !validRandomID(e.CredentialGeneration)) {
    return base::Error::New("config: schema/geracao do envelope invalida");
  }
  // The bare sentinel is returned so callers can match it. An envelope whose generation differs
  // from the state's is refused before any secret is looked at.
  if (e.CredentialGeneration != s.CredentialGeneration) return ErrGenerationMismatch;
  if (e.IotToken.empty() || e.CommandSigningKey.empty() || e.UninstallToken.empty()) {
    return base::Error::New("config: envelope sem os tres segredos obrigatorios");
  }
  // The state's flag and the envelope must agree both ways. For example, revocation_pending true
  // with no pending_revoke fails, and so does a request present while the flag is false.
  if (s.RevocationPending != e.PendingRevoke.has_value()) {
    return base::Error::New("config: revocation_pending diverge do envelope");
  }
  if (e.PendingRevoke) {
    // The request must belong to the envelope's own generation, which the check above has already
    // matched to the state's.
    return validatePendingRevoke(&*e.PendingRevoke, e.CredentialGeneration);
  }
  return {};
}

}  // namespace quillmere::config
