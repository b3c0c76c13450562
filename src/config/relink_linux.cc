// Relink: a new binding replaces the active one. Over an armed refresh guard
// or unlink intent the new pair is staged aside (.relink.new) and promoted as
// a supersession of that guard; otherwise it is an ordinary replacement.
#include <sys/stat.h>

#include <cerrno>

#include "base/env.h"
#include "base/os_error.h"
#include "config/durable.h"
#include "config/file_ops.h"
#include "config/store_linux.h"

namespace quillmere::config {
namespace {

// The journals a relink may supersede, each with the sentinel its failures
// carry: the outcome of their cloud request is in doubt, and the relink's
// new binding settles it.
const base::Error* guardSentinel(JournalKind kind) {
  switch (kind) {
    case JournalKind::kRefreshGuard:
      return &ErrRefreshRecoveryPending;
    case JournalKind::kUnlinkIntent:
      return &ErrUnlinkOutcomePending;
    case JournalKind::kBindingReplace:
    case JournalKind::kUnlinkConfirmed:
    case JournalKind::kBindingSupersession:
    case JournalKind::kUnrecognized:
      break;
  }
  return nullptr;
}

// What a journal that a relink cannot supersede blocks.
const base::Error& pendingSentinel(JournalKind kind) {
  switch (kind) {
    case JournalKind::kRefreshGuard:
      return ErrRefreshRecoveryPending;
    case JournalKind::kUnlinkIntent:
      return ErrUnlinkOutcomePending;
    case JournalKind::kBindingSupersession:
      return ErrRelinkRecoveryPending;
    case JournalKind::kUnlinkConfirmed:
      return ErrConfirmedUnlinkRecoveryPending;
    case JournalKind::kBindingReplace:
    case JournalKind::kUnrecognized:
      break;
  }
  return ErrPromotionRecoveryPending;
}

}  // namespace

base::Result<ActiveRelinkState> LinuxStore::activeRelinkState(const Config* active) const {
  auto bytes = readPersistenceFile(statePath());
  if (!bytes.ok()) return bytes.error();
  ActiveRelinkState out;
  if (base::Error err = decodeStateFile(*bytes, out.state)) {
    return base::Join({err, ErrGenerationMismatch});
  }
  if (base::Error err = validateState(out.state)) return err;
  if (active == nullptr || !active->HasCredentials() ||
      active->EndpointID != out.state.EndpointID || active->ThingName != out.state.ThingName ||
      active->IotEndpoint != out.state.IotEndpoint) {
    return base::Errorf("config: binding ativo mudou durante relink: {}", ErrGenerationMismatch);
  }
  auto credHash = fileSHA256(credentialsPath());
  if (!credHash.ok()) return base::Join({credHash.error(), ErrGenerationMismatch});
  if (credHash->empty()) return ErrGenerationMismatch;
  out.stateSHA256 = hashBytes(*bytes);
  out.credentialSHA256 = *credHash;
  return out;
}

base::Error LinuxStore::validateRelinkGuard(const Config* active,
                                            const linuxTransaction& tx) const {
  if (base::Error v = validateTransaction(tx)) return v;
  if (tx.Phase != JournalPhase::kCloudRequestMayHaveCommitted) {
    return base::Error::New("config: guard de relink ja cruzou o commit");
  }
  auto live = activeRelinkState(active);
  if (!live.ok()) return live.error();
  if (live->state.CredentialGeneration != tx.PreviousGeneration ||
      live->stateSHA256 != tx.PreviousStateSHA256) {
    return ErrGenerationMismatch;
  }
  if (live->credentialSHA256 != tx.PreviousCredentialSHA256) return ErrGenerationMismatch;
  switch (tx.Kind) {
    case JournalKind::kUnlinkIntent: {
      // The binding must know the intent, and the prepared unlinked state
      // must be the one the intent names.
      if (active == nullptr || !active->UnlinkIntentArmed) return ErrUnlinkOutcomePending;
      auto prepared = fileSHA256(statePath() + ".new");
      if (!prepared.ok()) return base::Join({prepared.error(), ErrGenerationMismatch});
      if (*prepared != tx.NextStateSHA256) return ErrGenerationMismatch;
      break;
    }
    case JournalKind::kRefreshGuard:
      // It guards the live pair alone, checked above.
      break;
    case JournalKind::kBindingReplace:
    case JournalKind::kUnlinkConfirmed:
    case JournalKind::kBindingSupersession:
    case JournalKind::kUnrecognized:
      // No guard: guardSentinel keeps these away.
      break;
  }
  for (const std::string& p : {statePath() + ".prev", credentialsPath() + ".prev"}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) {
      return base::Errorf("config: backup inesperado durante relink: {}", ErrGenerationMismatch);
    }
    if (errno != ENOENT) return base::SysError("lstat", p, errno);
  }
  return {};
}

base::Error LinuxStore::removeRelinkCandidates() {
  base::Error err =
      base::Join({removePath(*env_, relinkStatePath()), removePath(*env_, relinkCredPath())});
  if (err) return err;
  clearStagedMarkers();
  return syncDir();
}

PrepareRelinkResult LinuxStore::PrepareRelink(const Config* active) {
  PrepareRelinkResult out;
  auto tx = readJournal();
  if (!tx.ok()) {
    if (!base::IsNotExist(tx.error())) {
      out.err = base::Join({tx.error(), ErrPromotionRecoveryPending});
      return out;
    }
    // The binding believes in an intent that the disk no longer shows.
    if (active != nullptr && active->UnlinkIntentArmed) {
      out.err = ErrUnlinkOutcomePending;
      return out;
    }
    if (auto live = activeRelinkState(active); !live.ok()) {
      out.err = live.error();
      return out;
    }
    out.err = DiscardStaging();
    return out;
  }
  if (base::Error v = validateTransaction(*tx)) {
    // A corrupt journal keeps its own sentinel only where it is the relink's
    // business: a guard the relink would supersede, or a supersession.
    const base::Error& s = tx->Kind == JournalKind::kUnlinkConfirmed ? ErrPromotionRecoveryPending
                                                                     : pendingSentinel(tx->Kind);
    out.err = base::Join({v, s});
    return out;
  }
  if (const base::Error* guard = guardSentinel(tx->Kind)) {
    if (base::Error err = validateRelinkGuard(active, *tx)) {
      out.err = base::Join({err, *guard});
      return out;
    }
    out.supersedesRefreshGuard = tx->Kind == JournalKind::kRefreshGuard;
    out.err = removeRelinkCandidates();
    return out;
  }
  out.err = pendingSentinel(tx->Kind);
  return out;
}

base::Error LinuxStore::SaveRelinkStaging(const Config* active, Config* next) {
  if (base::Error err = PrepareRelink(active).err) return err;
  auto tx = readJournal();
  if (!tx.ok()) {
    if (base::IsNotExist(tx.error())) return SaveStaging(next);
    return base::Join({tx.error(), ErrPromotionRecoveryPending});
  }
  if (!guardSentinel(tx->Kind)) return ErrPromotionRecoveryPending;
  if (base::Error err = commit(next, relinkStatePath(), relinkCredPath())) return err;
  stagedRelinkSupersedes = tx->Kind;
  stagedRelinkTransaction = tx->TransactionID;
  return {};
}

base::Error LinuxStore::DiscardRelinkStaging(const Config* active) {
  auto tx = readJournal();
  if (!tx.ok()) {
    if (base::IsNotExist(tx.error())) return DiscardStaging();
    return base::Join({tx.error(), ErrPromotionRecoveryPending});
  }
  if (tx->Kind == JournalKind::kBindingSupersession) return ErrRelinkRecoveryPending;
  const base::Error* guard = guardSentinel(tx->Kind);
  if (!guard) return PrepareMutation();
  if (base::Error err = validateRelinkGuard(active, *tx)) return base::Join({err, *guard});
  return removeRelinkCandidates();
}

base::Error LinuxStore::PromoteRelink(const Config* active) {
  if (!stagedRelinkSupersedes) {
    if (auto live = activeRelinkState(active); !live.ok()) return live.error();
    return Promote();
  }
  auto tx = readJournal();
  if (!tx.ok()) return base::Join({tx.error(), ErrPromotionOutcomeUnknown});
  if (tx->Kind != *stagedRelinkSupersedes || tx->TransactionID != stagedRelinkTransaction) {
    return base::Join({base::Error::New("config: guard de relink mudou antes da promocao"),
                       ErrPromotionOutcomeUnknown});
  }
  if (base::Error err = validateRelinkGuard(active, *tx)) return err;
  return promoteRelinkSupersession(*tx);
}

}  // namespace quillmere::config
