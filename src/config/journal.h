// The transaction journal (transaction.json): its record, normalization,
// encoding and the invariants of every kind of transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmere::config {

// Every switch over these names each value and has no default, so a new kind
// or phase does not compile until each place that acts on a journal decides
// what it means there.
enum class JournalKind : std::uint8_t {
  kBindingReplace,
  kRefreshGuard,
  kUnlinkIntent,
  kUnlinkConfirmed,
  kBindingSupersession,
  // A name this build does not know (always the last value). It is kept,
  // not refused at decode: what a corrupt journal blocks depends on what its
  // record still says.
  kUnrecognized,
};

enum class JournalPhase : std::uint8_t {
  kPrepared,
  kCommitted,
  kRollbackRequired,
  kCloudRequestMayHaveCommitted,
  kUnrecognized,  // always the last value
};

// The name written to transaction.json; empty for kUnrecognized.
std::string_view JournalName(JournalKind kind);
std::string_view JournalName(JournalPhase phase);

struct linuxTransaction {
  std::string SchemaVersion;
  std::string TransactionID;
  // An empty kind on disk reads as binding_replace; an empty or "promote"
  // phase as prepared.
  JournalKind Kind = JournalKind::kBindingReplace;
  JournalPhase Phase = JournalPhase::kPrepared;
  std::string PreviousGeneration;
  std::string NextGeneration;
  std::string PreviousStateSHA256;
  std::string PreviousCredentialSHA256;
  std::string NextStateSHA256;
  std::string NextCredentialSHA256;
  bool CloudRevocationConfirmed = false;
  bool CloudBootstrapConfirmed = false;
  // Absent when the file has none (or an empty one).
  std::optional<JournalKind> SupersedesKind;
  std::string SupersededStateSHA256;
  std::string StartedAt;

  // The text read for each name above that is kUnrecognized: quoted in the
  // errors and written back as it was read.
  struct Unrecognized {
    std::string kind;
    std::string phase;
    std::string supersedesKind;
    bool operator==(const Unrecognized&) const = default;
  } unrecognized;

  // The kind and phase as the file spells them.
  std::string kindText() const;
  std::string phaseText() const;

  bool operator==(const linuxTransaction&) const = default;
};

// A refresh guard whose request may be at the cloud: the guarded pair is
// still live, and the cloud may or may not have rotated it.
inline bool isArmedRefreshGuard(const linuxTransaction& tx) {
  return tx.Kind == JournalKind::kRefreshGuard &&
         tx.Phase == JournalPhase::kCloudRequestMayHaveCommitted;
}

// Which guards a relink may supersede (absent for any other kind), and
// whether the guard's prepared state stays identifiable in the record (only
// an unlink has one).
std::optional<bool> supersededGuardHasState(std::optional<JournalKind> kind);

// The phases of a transaction that only rolls forward: its new pair is staged
// and journaled (prepared) or already in place (committed).
bool isPreparedOrCommitted(JournalPhase phase);

// Fills defaults: schema "1", started_at now.
void normalize(linuxTransaction& tx);

// Two-space indented JSON, keys in record order.
std::string encodeTransaction(const linuxTransaction& tx);
// Strict decode. Kind and phase are read as above; the other defaults are
// left to normalize.
base::Error decodeTransaction(std::string_view bytes, linuxTransaction& out);

// The invariants of the record's kind and phase; the first broken one wins.
base::Error validateTransaction(const linuxTransaction& tx);

}  // namespace quillmere::config
