#include "config/journal.h"

#include <fmt/format.h>

#include <chrono>

#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "config/durable.h"

namespace quillmere::config {

std::string linuxTransaction::kind() const { return Kind.empty() ? kKindBindingReplace : Kind; }

std::string linuxTransaction::normalizedPhase() const {
  if (Phase.empty() || Phase == "promote") return kPhasePrepared;
  return Phase;
}

void normalize(linuxTransaction& tx) {
  if (tx.SchemaVersion.empty()) tx.SchemaVersion = "1";
  if (tx.Kind.empty()) tx.Kind = kKindBindingReplace;
  tx.Phase = tx.normalizedPhase();
  if (tx.StartedAt.empty()) tx.StartedAt = base::FormatRFC3339(std::chrono::system_clock::now());
}

std::string encodeTransaction(const linuxTransaction& t) {
  base::JsonWriter w(true);
  w.BeginObject()
      .Field("schema_version", t.SchemaVersion)
      .Field("transaction_id", t.TransactionID)
      .Field("kind", t.Kind)
      .Field("phase", t.Phase)
      .FieldOmitEmpty("previous_generation", t.PreviousGeneration)
      .FieldOmitEmpty("next_generation", t.NextGeneration)
      .FieldOmitEmpty("previous_state_sha256", t.PreviousStateSHA256)
      .FieldOmitEmpty("previous_credential_sha256", t.PreviousCredentialSHA256)
      .FieldOmitEmpty("next_state_sha256", t.NextStateSHA256)
      .FieldOmitEmpty("next_credential_sha256", t.NextCredentialSHA256)
      .FieldOmitEmpty("cloud_revocation_confirmed",
                      t.CloudRevocationConfirmed ? std::optional<bool>(true) : std::nullopt)
      .FieldOmitEmpty("cloud_bootstrap_confirmed",
                      t.CloudBootstrapConfirmed ? std::optional<bool>(true) : std::nullopt)
      .FieldOmitEmpty("supersedes_kind", t.SupersedesKind)
      .FieldOmitEmpty("superseded_state_sha256", t.SupersededStateSHA256)
      .Field("started_at", t.StartedAt)
      .EndObject();
  return w.Take();
}

base::Error decodeTransaction(std::string_view bytes, linuxTransaction& out) {
  return decodeStrictJSON(bytes, [&out](const nlohmann::json& v) -> base::Error {
    linuxTransaction t;
    base::JsonObjectReader r(v, "linuxTransaction", true);
    r.HideUnknownNames();
    r.String("schema_version", t.SchemaVersion)
        .String("transaction_id", t.TransactionID)
        .String("kind", t.Kind)
        .String("phase", t.Phase)
        .String("previous_generation", t.PreviousGeneration)
        .String("next_generation", t.NextGeneration)
        .String("previous_state_sha256", t.PreviousStateSHA256)
        .String("previous_credential_sha256", t.PreviousCredentialSHA256)
        .String("next_state_sha256", t.NextStateSHA256)
        .String("next_credential_sha256", t.NextCredentialSHA256)
        .Bool("cloud_revocation_confirmed", t.CloudRevocationConfirmed)
        .Bool("cloud_bootstrap_confirmed", t.CloudBootstrapConfirmed)
        .String("supersedes_kind", t.SupersedesKind)
        .String("superseded_state_sha256", t.SupersededStateSHA256)
        .String("started_at", t.StartedAt);
    if (base::Error err = r.Finish()) return err;
    out = std::move(t);
    return {};
  });
}

namespace {

bool flagsClear(const linuxTransaction& t) {
  return !t.CloudRevocationConfirmed && !t.CloudBootstrapConfirmed && t.SupersedesKind.empty() &&
         t.SupersededStateSHA256.empty();
}

base::Error phaseError(std::string_view what, const linuxTransaction& t) {
  return base::Error::New(
      fmt::format("config: fase de {} desconhecida {}", what, base::Quote(t.Phase)));
}

base::Error validateBindingReplace(const linuxTransaction& t, const std::string& phase) {
  if (!validRandomID(t.NextGeneration) || !validSHA256(t.PreviousStateSHA256, true) ||
      !validSHA256(t.PreviousCredentialSHA256, true) || !validSHA256(t.NextStateSHA256, false) ||
      !validSHA256(t.NextCredentialSHA256, false)) {
    return base::Error::New("config: transaction.json binding_replace invalido");
  }
  if (!t.PreviousGeneration.empty() && !validRandomID(t.PreviousGeneration)) {
    return base::Error::New("config: previous_generation invalida");
  }
  if (t.PreviousGeneration.empty() && !t.PreviousCredentialSHA256.empty()) {
    return base::Error::New("config: credential anterior sem geracao");
  }
  if (!t.PreviousGeneration.empty() &&
      (t.PreviousStateSHA256.empty() || t.PreviousCredentialSHA256.empty())) {
    return base::Error::New("config: geracao anterior sem par completo");
  }
  if (phase != kPhasePrepared && phase != kPhaseCommitted && phase != kPhaseRollbackRequired) {
    return phaseError("binding", t);
  }
  return {};
}

base::Error validateRefreshGuard(const linuxTransaction& t, const std::string& phase) {
  if (!flagsClear(t) || !validRandomID(t.PreviousGeneration) ||
      !validSHA256(t.PreviousStateSHA256, false) ||
      !validSHA256(t.PreviousCredentialSHA256, false)) {
    return base::Error::New("config: transaction.json refresh_guard anterior invalido");
  }
  if (phase == kPhasePrepared || phase == kPhaseCommitted) {
    if (!validRandomID(t.NextGeneration) || !validSHA256(t.NextStateSHA256, false) ||
        !validSHA256(t.NextCredentialSHA256, false)) {
      return base::Error::New("config: refresh_guard sem candidato novo completo");
    }
    return {};
  }
  if (phase == kPhaseCloudMayHaveCommitted) {
    if (!t.NextGeneration.empty() || !t.NextStateSHA256.empty() ||
        !t.NextCredentialSHA256.empty()) {
      return base::Error::New("config: refresh_guard inicial contem candidato novo");
    }
    return {};
  }
  return phaseError("refresh", t);
}

base::Error validateUnlinkIntent(const linuxTransaction& t, const std::string& phase) {
  if (!flagsClear(t) || !validRandomID(t.PreviousGeneration) || !t.NextGeneration.empty() ||
      !t.NextCredentialSHA256.empty() || !validSHA256(t.PreviousStateSHA256, false) ||
      !validSHA256(t.PreviousCredentialSHA256, false) || !validSHA256(t.NextStateSHA256, false)) {
    return base::Error::New("config: transaction.json unlink_intent invalido");
  }
  if (phase != kPhaseCloudMayHaveCommitted) return phaseError("unlink intent", t);
  return {};
}

base::Error validateUnlinkConfirmed(const linuxTransaction& t, const std::string& phase) {
  if (!t.CloudRevocationConfirmed || t.CloudBootstrapConfirmed || !t.SupersedesKind.empty() ||
      !t.SupersededStateSHA256.empty() || !validRandomID(t.PreviousGeneration) ||
      !t.NextGeneration.empty() || !t.NextCredentialSHA256.empty() ||
      !validSHA256(t.PreviousStateSHA256, true) || !validSHA256(t.PreviousCredentialSHA256, true) ||
      !validSHA256(t.NextStateSHA256, false)) {
    return base::Error::New("config: transaction.json unlink_confirmed invalido");
  }
  if (t.PreviousStateSHA256.empty() || t.PreviousCredentialSHA256.empty()) {
    return base::Error::New("config: unlink_confirmed sem par anterior completo");
  }
  if (phase != kPhasePrepared && phase != kPhaseCommitted) return phaseError("unlink", t);
  return {};
}

base::Error validateSupersession(const linuxTransaction& t, const std::string& phase) {
  if (t.CloudRevocationConfirmed || !t.CloudBootstrapConfirmed ||
      (t.SupersedesKind != kKindUnlinkIntent && t.SupersedesKind != kKindRefreshGuard) ||
      !validRandomID(t.PreviousGeneration) || !validRandomID(t.NextGeneration) ||
      !validSHA256(t.PreviousStateSHA256, false) ||
      !validSHA256(t.PreviousCredentialSHA256, false) || !validSHA256(t.NextStateSHA256, false) ||
      !validSHA256(t.NextCredentialSHA256, false)) {
    return base::Error::New("config: transaction.json binding_supersession invalido");
  }
  if (t.SupersedesKind == kKindUnlinkIntent && !validSHA256(t.SupersededStateSHA256, false)) {
    return base::Error::New("config: supersessao de unlink sem state anterior");
  }
  if (t.SupersedesKind == kKindRefreshGuard && !t.SupersededStateSHA256.empty()) {
    return base::Error::New("config: supersessao de refresh contem state de unlink");
  }
  if (phase != kPhasePrepared && phase != kPhaseCommitted) return phaseError("supersessao", t);
  return {};
}

}  // namespace

base::Error validateTransaction(const linuxTransaction& t) {
  if (t.SchemaVersion != "1" || !validRandomID(t.TransactionID)) {
    return base::Error::New("config: transaction.json com schema/id invalido");
  }
  const std::string kind = t.kind();
  const std::string phase = t.normalizedPhase();
  if (kind == kKindBindingReplace) return validateBindingReplace(t, phase);
  if (kind == kKindRefreshGuard) return validateRefreshGuard(t, phase);
  if (kind == kKindUnlinkIntent) return validateUnlinkIntent(t, phase);
  if (kind == kKindUnlinkConfirmed) return validateUnlinkConfirmed(t, phase);
  if (kind == kKindBindingSupersession) return validateSupersession(t, phase);
  return base::Error::New(
      fmt::format("config: kind de transacao desconhecido {}", base::Quote(t.Kind)));
}

}  // namespace quillmere::config
