// Relink: a new binding replaces the active one. Over an armed refresh guard
// or unlink intent the new pair is staged aside (.relink.new) and promoted as
// a supersession of that guard; otherwise it is an ordinary replacement.
#include <sys/stat.h>

#include <cerrno>

#include "config/durable.h"
#include "config/file_ops.h"
#include "config/hooks.h"
#include "config/os_error.h"
#include "config/store_linux.h"

namespace quillmere::config {
namespace {

bool isGuardKind(const std::string& kind) {
  return kind == kKindRefreshGuard || kind == kKindUnlinkIntent;
}

const base::Error& guardSentinel(const std::string& kind) {
  return kind == kKindUnlinkIntent ? ErrUnlinkOutcomePending : ErrRefreshRecoveryPending;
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
  if (tx.normalizedPhase() != kPhaseCloudMayHaveCommitted) {
    return base::Error::New("config: guard de relink ja cruzou o commit");
  }
  auto live = activeRelinkState(active);
  if (!live.ok()) return live.error();
  if (live->state.CredentialGeneration != tx.PreviousGeneration ||
      live->stateSHA256 != tx.PreviousStateSHA256) {
    return ErrGenerationMismatch;
  }
  if (live->credentialSHA256 != tx.PreviousCredentialSHA256) return ErrGenerationMismatch;
  if (tx.kind() == kKindUnlinkIntent) {
    if (active == nullptr || !active->UnlinkIntentArmed) return ErrUnlinkOutcomePending;
    auto prepared = fileSHA256(statePath() + ".new");
    if (!prepared.ok()) return base::Join({prepared.error(), ErrGenerationMismatch});
    if (*prepared != tx.NextStateSHA256) return ErrGenerationMismatch;
  }
  for (const std::string& p : {statePath() + ".prev", credentialsPath() + ".prev"}) {
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0) {
      return base::Errorf("config: backup inesperado durante relink: {}", ErrGenerationMismatch);
    }
    if (errno != ENOENT) return PathError("lstat", p, errno);
  }
  return {};
}

base::Error LinuxStore::removeRelinkCandidates() {
  base::Error err = base::Join({removePath(relinkStatePath()), removePath(relinkCredPath())});
  if (err) return err;
  clearStagedMarkers();
  return syncDir();
}

PrepareRelinkResult LinuxStore::PrepareRelink(const Config* active) {
  PrepareRelinkResult out;
  auto tx = readJournal();
  if (!tx.ok()) {
    if (!IsNotExist(tx.error())) {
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
  const std::string kind = tx->kind();
  if (base::Error v = validateTransaction(*tx)) {
    const base::Error& s = kind == kKindRefreshGuard          ? ErrRefreshRecoveryPending
                           : kind == kKindUnlinkIntent        ? ErrUnlinkOutcomePending
                           : kind == kKindBindingSupersession ? ErrRelinkRecoveryPending
                                                              : ErrPromotionRecoveryPending;
    out.err = base::Join({v, s});
    return out;
  }
  if (isGuardKind(kind)) {
    if (base::Error err = validateRelinkGuard(active, *tx)) {
      out.err = base::Join({err, guardSentinel(kind)});
      return out;
    }
    out.supersedesRefreshGuard = kind == kKindRefreshGuard;
    out.err = removeRelinkCandidates();
    return out;
  }
  if (kind == kKindUnlinkConfirmed) {
    out.err = ErrConfirmedUnlinkRecoveryPending;
  } else if (kind == kKindBindingSupersession) {
    out.err = ErrRelinkRecoveryPending;
  } else {
    out.err = ErrPromotionRecoveryPending;
  }
  return out;
}

base::Error LinuxStore::SaveRelinkStaging(const Config* active, Config* next) {
  if (base::Error err = PrepareRelink(active).err) return err;
  auto tx = readJournal();
  if (!tx.ok()) {
    if (IsNotExist(tx.error())) return SaveStaging(next);
    return base::Join({tx.error(), ErrPromotionRecoveryPending});
  }
  if (!isGuardKind(tx->kind())) return ErrPromotionRecoveryPending;
  if (base::Error err = commit(next, relinkStatePath(), relinkCredPath())) return err;
  stagedRelinkSupersedes = tx->kind();
  stagedRelinkTransaction = tx->TransactionID;
  return {};
}

base::Error LinuxStore::DiscardRelinkStaging(const Config* active) {
  auto tx = readJournal();
  if (!tx.ok()) {
    if (IsNotExist(tx.error())) return DiscardStaging();
    return base::Join({tx.error(), ErrPromotionRecoveryPending});
  }
  const std::string kind = tx->kind();
  if (kind == kKindBindingSupersession) return ErrRelinkRecoveryPending;
  if (!isGuardKind(kind)) return PrepareMutation();
  if (base::Error err = validateRelinkGuard(active, *tx)) {
    return base::Join({err, guardSentinel(kind)});
  }
  return removeRelinkCandidates();
}

base::Error LinuxStore::PromoteRelink(const Config* active) {
  if (stagedRelinkSupersedes.empty()) {
    if (auto live = activeRelinkState(active); !live.ok()) return live.error();
    return Promote();
  }
  auto tx = readJournal();
  if (!tx.ok()) return base::Join({tx.error(), ErrPromotionOutcomeUnknown});
  if (tx->kind() != stagedRelinkSupersedes || tx->TransactionID != stagedRelinkTransaction) {
    return base::Join({base::Error::New("config: guard de relink mudou antes da promocao"),
                       ErrPromotionOutcomeUnknown});
  }
  if (base::Error err = validateRelinkGuard(active, *tx)) return err;
  return promoteRelinkSupersession(*tx);
}

}  // namespace quillmere::config
