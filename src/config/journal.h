// The transaction journal (transaction.json): its record, normalization,
// encoding and the invariants of every kind of transaction.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillmere::config {

inline constexpr char kKindBindingReplace[] = "binding_replace";
inline constexpr char kKindRefreshGuard[] = "refresh_guard";
inline constexpr char kKindUnlinkIntent[] = "unlink_intent";
inline constexpr char kKindUnlinkConfirmed[] = "unlink_confirmed";
inline constexpr char kKindBindingSupersession[] = "binding_supersession";

inline constexpr char kPhasePrepared[] = "prepared";
inline constexpr char kPhaseCommitted[] = "committed";
inline constexpr char kPhaseRollbackRequired[] = "rollback_required";
inline constexpr char kPhaseCloudMayHaveCommitted[] = "cloud_request_may_have_committed";

struct linuxTransaction {
  std::string SchemaVersion;
  std::string TransactionID;
  std::string Kind;
  std::string Phase;
  std::string PreviousGeneration;
  std::string NextGeneration;
  std::string PreviousStateSHA256;
  std::string PreviousCredentialSHA256;
  std::string NextStateSHA256;
  std::string NextCredentialSHA256;
  bool CloudRevocationConfirmed = false;
  bool CloudBootstrapConfirmed = false;
  std::string SupersedesKind;
  std::string SupersededStateSHA256;
  std::string StartedAt;

  // Kind, or binding_replace when empty.
  std::string kind() const;
  // Phase, or prepared when empty or "promote".
  std::string normalizedPhase() const;

  bool operator==(const linuxTransaction&) const = default;
};

// Fills defaults: schema "1", kind binding_replace, phase prepared (also for
// "promote"), started_at now.
void normalize(linuxTransaction& tx);

// Two-space indented JSON, keys in record order.
std::string encodeTransaction(const linuxTransaction& tx);
// Strict decode; does not normalize.
base::Error decodeTransaction(std::string_view bytes, linuxTransaction& out);

// The invariants of the record's kind and phase; the first broken one wins.
base::Error validateTransaction(const linuxTransaction& tx);

}  // namespace quillmere::config
