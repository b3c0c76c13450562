/*
 * Maps journal kinds and phases to and from their on-disk words, writes the transaction record,
 * and decodes it strictly. It also checks that each kind's fields fit the phases that kind allows.
 * A kind or phase word that matches no name is kept in `unrecognized`, so it is written back
 * unchanged, and validateTransaction rejects such a record. An empty kind is read as a binding
 * replacement; an empty phase, or "promote", is read as prepared.
 */
#include "config/journal.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/enum_words.h"
#include "base/json.h"
#include "base/text.h"
#include "base/time.h"
#include "config/durable.h"

namespace quillmere::config {

// kUnrecognized has no word and yields an empty view; kindText writes the kept text in its place.
std::string_view JournalName(JournalKind kind) {
  switch (kind) {
    case JournalKind::kBindingReplace:
      return "binding_replace";
    case JournalKind::kRefreshGuard:
      return "refresh_guard";
    case JournalKind::kUnlinkIntent:
      return "unlink_intent";
    case JournalKind::kUnlinkConfirmed:
      return "unlink_confirmed";
    case JournalKind::kBindingSupersession:
      return "binding_supersession";
    case JournalKind::kUnrecognized:
      break;
  }
  return {};
}

std::string_view JournalName(JournalPhase phase) {
  switch (phase) {
    case JournalPhase::kPrepared:
      return "prepared";
    case JournalPhase::kCommitted:
      return "committed";
    case JournalPhase::kRollbackRequired:
      return "rollback_required";
    case JournalPhase::kCloudRequestMayHaveCommitted:
      return "cloud_request_may_have_committed";
    case JournalPhase::kUnrecognized:
      break;
  }
  return {};
}

namespace {

// Every value but kUnrecognized has a name (JournalName's switch sees to
// that), so a new kind or phase is read without a list to keep in step.
template <typename E>
E parseName(const std::string& text, std::string& unrecognized) {
  // Text that matches no name is stored in `unrecognized`, so kindText and phaseText can write it
  // back exactly as read.
  if (std::optional<E> value = base::ParseWord<E>(text, JournalName)) return *value;
  unrecognized = text;
  return E::kUnrecognized;
}

JournalKind parseKind(const std::string& text, std::string& unrecognized) {
  // Journals written before the kinds existed have none: a replacement.
  if (text.empty()) return JournalKind::kBindingReplace;
  return parseName<JournalKind>(text, unrecognized);
}

JournalPhase parsePhase(const std::string& text, std::string& unrecognized) {
  // Any other unknown word becomes kUnrecognized, which every validator refuses.
  if (text.empty() || text == "promote") return JournalPhase::kPrepared;
  return parseName<JournalPhase>(text, unrecognized);
}

std::string textOf(JournalKind kind, const std::string& unrecognized) {
  return kind == JournalKind::kUnrecognized ? unrecognized : std::string(JournalName(kind));
}

}  // namespace

std::string linuxTransaction::kindText() const { return textOf(Kind, unrecognized.kind); }

// For an unrecognized phase, the text that was read is returned, so error messages quote the word
// found on disk.
std::string linuxTransaction::phaseText() const {
  return Phase == JournalPhase::kUnrecognized ? unrecognized.phase
                                              : std::string(JournalName(Phase));
}

// Unlink-confirmed and supersession records are valid only in these two phases.
bool isPreparedOrCommitted(JournalPhase phase) {
  switch (phase) {
    case JournalPhase::kPrepared:
    case JournalPhase::kCommitted:
      return true;
    case JournalPhase::kRollbackRequired:
    case JournalPhase::kCloudRequestMayHaveCommitted:
    case JournalPhase::kUnrecognized:
      break;
  }
  return false;
}

// The schema "1" and the current time are filled in only when empty, so an existing record keeps
// its own values.
void normalize(linuxTransaction& tx) {
  if (tx.SchemaVersion.empty()) tx.SchemaVersion = std::string("1");
  if (tx.StartedAt.empty()) tx.StartedAt = base::FormatRFC3339(std::chrono::system_clock::now());
}

// Empty strings are left out. The two cloud flags are written only when true, so a false flag and
// an absent one read back the same. supersedes_kind goes through textOf, so an unrecognized kind
// keeps its text.
std::string encodeTransaction(const linuxTransaction& t) {
  base::JsonWriter w(true);
  w.BeginObject()
      .Field("schema_version", t.SchemaVersion)
      .Field("transaction_id", t.TransactionID)
      .Field("kind", t.kindText())
      .Field("phase", t.phaseText())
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
      .FieldOmitEmpty("supersedes_kind",
                      t.SupersedesKind ? textOf(*t.SupersedesKind, t.unrecognized.supersedesKind)
                                       : std::string())
      .FieldOmitEmpty("superseded_state_sha256", t.SupersededStateSHA256)
      .Field("started_at", t.StartedAt)
      .EndObject();
  return w.Take();
}

// The record is decoded into a local copy, and out is assigned only after the reader and the name
// parsing succeed, so a reader failure leaves out unchanged.
base::Error decodeTransaction(std::string_view bytes, linuxTransaction& out) {
  return decodeStrictJSON(bytes, [&out](const base::Json& v) -> base::Error {
    linuxTransaction t;
    std::string kind, phase, supersedes;
    base::JsonObjectReader r(v, "linuxTransaction", true);
    r.HideUnknownNames();
    r.String("schema_version", t.SchemaVersion)
        .String("transaction_id", t.TransactionID)
        .String("kind", kind)
        .String("phase", phase)
        .String("previous_generation", t.PreviousGeneration)
        .String("next_generation", t.NextGeneration)
        .String("previous_state_sha256", t.PreviousStateSHA256)
        .String("previous_credential_sha256", t.PreviousCredentialSHA256)
        .String("next_state_sha256", t.NextStateSHA256)
        .String("next_credential_sha256", t.NextCredentialSHA256)
        .Bool("cloud_revocation_confirmed", t.CloudRevocationConfirmed)
        .Bool("cloud_bootstrap_confirmed", t.CloudBootstrapConfirmed)
        .String("supersedes_kind", supersedes)
        .String("superseded_state_sha256", t.SupersededStateSHA256)
        .String("started_at", t.StartedAt);
    if (base::Error err = r.Finish()) return err;
    t.Kind = parseKind(kind, t.unrecognized.kind);
    t.Phase = parsePhase(phase, t.unrecognized.phase);
    // An absent supersedes_kind stays nullopt; an unknown one becomes kUnrecognized, with its text
    // kept.
    if (!supersedes.empty()) {
      t.SupersedesKind = parseName<JournalKind>(supersedes, t.unrecognized.supersedesKind);
    }
    out = std::move(t);
    return {};
  });
}

namespace {

// True only when neither cloud flag is set and neither supersession field is present.
bool flagsClear(const linuxTransaction& t) {
  return !t.CloudRevocationConfirmed && !t.CloudBootstrapConfirmed && !t.SupersedesKind &&
         t.SupersededStateSHA256.empty();
}

base::Error phaseError(std::string_view what, const linuxTransaction& t) {
  return base::Error::New(
      fmt::format("config: fase de {} desconhecida {}", what, base::Quote(t.phaseText())));
}

// The next generation and next pair are required. The previous pair may be empty for a first
// binding. A previous generation requires both previous hashes, and a previous credential hash
// requires a generation. Only the prepared, committed and rollback_required phases pass.
base::Error validateBindingReplace(const linuxTransaction& t) {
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
  switch (t.Phase) {
    case JournalPhase::kPrepared:
    case JournalPhase::kCommitted:
    case JournalPhase::kRollbackRequired:
      return {};
    case JournalPhase::kCloudRequestMayHaveCommitted:
    case JournalPhase::kUnrecognized:
      break;
  }
  return phaseError("binding", t);
}

// The previous pair must always be complete. The prepared and committed phases also need a
// complete next candidate, while the initial cloud_request_may_have_committed phase must carry no
// next candidate at all.
base::Error validateRefreshGuard(const linuxTransaction& t) {
  if (!flagsClear(t) || !validRandomID(t.PreviousGeneration) ||
      !validSHA256(t.PreviousStateSHA256, false) ||
      !validSHA256(t.PreviousCredentialSHA256, false)) {
    return base::Error::New("config: transaction.json refresh_guard anterior invalido");
  }
  switch (t.Phase) {
    case JournalPhase::kPrepared:
    case JournalPhase::kCommitted:
      if (!validRandomID(t.NextGeneration) || !validSHA256(t.NextStateSHA256, false) ||
          !validSHA256(t.NextCredentialSHA256, false)) {
        return base::Error::New("config: refresh_guard sem candidato novo completo");
      }
      return {};
    case JournalPhase::kCloudRequestMayHaveCommitted:
      if (!t.NextGeneration.empty() || !t.NextStateSHA256.empty() ||
          !t.NextCredentialSHA256.empty()) {
        return base::Error::New("config: refresh_guard inicial contem candidato novo");
      }
      return {};
    case JournalPhase::kRollbackRequired:
    case JournalPhase::kUnrecognized:
      break;
  }
  return phaseError("refresh", t);
}

// The previous pair and a next state hash are required; the next generation and the next
// credential hash must be empty. Only cloud_request_may_have_committed passes.
base::Error validateUnlinkIntent(const linuxTransaction& t) {
  if (!flagsClear(t) || !validRandomID(t.PreviousGeneration) || !t.NextGeneration.empty() ||
      !t.NextCredentialSHA256.empty() || !validSHA256(t.PreviousStateSHA256, false) ||
      !validSHA256(t.PreviousCredentialSHA256, false) || !validSHA256(t.NextStateSHA256, false)) {
    return base::Error::New("config: transaction.json unlink_intent invalido");
  }
  switch (t.Phase) {
    case JournalPhase::kCloudRequestMayHaveCommitted:
      return {};
    case JournalPhase::kPrepared:
    case JournalPhase::kCommitted:
    case JournalPhase::kRollbackRequired:
    case JournalPhase::kUnrecognized:
      break;
  }
  return phaseError("unlink intent", t);
}

// The record needs revocation confirmed and must carry no bootstrap or supersession fields. The
// previous hashes pass the first check even when empty, and the second check then refuses empty
// ones with a more specific message.
base::Error validateUnlinkConfirmed(const linuxTransaction& t) {
  if (!t.CloudRevocationConfirmed || t.CloudBootstrapConfirmed || t.SupersedesKind ||
      !t.SupersededStateSHA256.empty() || !validRandomID(t.PreviousGeneration) ||
      !t.NextGeneration.empty() || !t.NextCredentialSHA256.empty() ||
      !validSHA256(t.PreviousStateSHA256, true) || !validSHA256(t.PreviousCredentialSHA256, true) ||
      !validSHA256(t.NextStateSHA256, false)) {
    return base::Error::New("config: transaction.json unlink_confirmed invalido");
  }
  if (t.PreviousStateSHA256.empty() || t.PreviousCredentialSHA256.empty()) {
    return base::Error::New("config: unlink_confirmed sem par anterior completo");
  }
  if (!isPreparedOrCommitted(t.Phase)) return phaseError("unlink", t);
  return {};
}

}  // namespace

// Gives true for a superseded unlink intent and false for a refresh guard. Any other kind, or no
// kind, gives nullopt, which validateSupersession refuses.
std::optional<bool> supersededGuardHasState(std::optional<JournalKind> kind) {
  if (!kind) return std::nullopt;
  switch (*kind) {
    case JournalKind::kUnlinkIntent:
      return true;
    case JournalKind::kRefreshGuard:
      return false;
    case JournalKind::kBindingReplace:
    case JournalKind::kUnlinkConfirmed:
    case JournalKind::kBindingSupersession:
    case JournalKind::kUnrecognized:
      break;
  }
  return std::nullopt;
}

namespace {

// Bootstrap must be confirmed and revocation must not, and both pairs must be complete. A
// superseded state hash is required when the superseded guard is an unlink intent and forbidden
// when it is a refresh guard.
base::Error validateSupersession(const linuxTransaction& t) {
  const std::optional<bool> withState = supersededGuardHasState(t.SupersedesKind);
  if (t.CloudRevocationConfirmed || !t.CloudBootstrapConfirmed || !withState ||
      !validRandomID(t.PreviousGeneration) || !validRandomID(t.NextGeneration) ||
      !validSHA256(t.PreviousStateSHA256, false) ||
      !validSHA256(t.PreviousCredentialSHA256, false) || !validSHA256(t.NextStateSHA256, false) ||
      !validSHA256(t.NextCredentialSHA256, false)) {
    return base::Error::New("config: transaction.json binding_supersession invalido");
  }
  if (*withState && !validSHA256(t.SupersededStateSHA256, false)) {
    return base::Error::New("config: supersessao de unlink sem state anterior");
  }
  if (!*withState && !t.SupersededStateSHA256.empty()) {
    return base::Error::New("config: supersessao de refresh contem state de unlink");
  }
  if (!isPreparedOrCommitted(t.Phase)) return phaseError("supersessao", t);
  return {};
}

}  // namespace

// Schema and ID are checked first, then the kind picks its validator. An unrecognized kind fails
// with the kept text quoted.
base::Error validateTransaction(const linuxTransaction& t) {
  if (t.SchemaVersion != "1" || !validRandomID(t.TransactionID)) {
    return base::Error::New("config: transaction.json com schema/id invalido");
  }
  switch (t.Kind) {
    case JournalKind::kBindingReplace:
      return validateBindingReplace(t);
    case JournalKind::kRefreshGuard:
      return validateRefreshGuard(t);
    case JournalKind::kUnlinkIntent:
      return validateUnlinkIntent(t);
    case JournalKind::kUnlinkConfirmed:
      return validateUnlinkConfirmed(t);
    case JournalKind::kBindingSupersession:
      return validateSupersession(t);
    case JournalKind::kUnrecognized:
      break;
  }
  return base::Error::New(
      fmt::format("config: kind de transacao desconhecido {}", base::Quote(t.kindText())));
}

}  // namespace quillmere::config
