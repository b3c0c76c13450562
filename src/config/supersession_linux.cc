// Supersession: a relink's pair replaces the active one while a guard is
// pending. The old binding may already be revoked or rotated by the cloud
// and the new one is already issued, so every interruption is finished by
// moving forward; the .prev pair is never put back.
#include "base/env.h"
#include "base/os_error.h"
#include "config/durable.h"
#include "config/file_ops.h"
#include "config/store_linux.h"

namespace quillmere::config {

base::Error LinuxStore::promoteRelinkSupersession(linuxTransaction tx) {
  auto staged = stagedCandidateAt(relinkStatePath(), relinkCredPath());
  if (!staged.ok()) return staged.error();
  const JournalKind guardKind = tx.Kind;
  // The unlink's prepared state stays identifiable; a refresh guard has none.
  const std::string supersededState =
      supersededGuardHasState(guardKind).value_or(false) ? tx.NextStateSHA256 : std::string();
  tx.Kind = JournalKind::kBindingSupersession;
  tx.Phase = JournalPhase::kPrepared;
  tx.NextGeneration = staged->generation;
  tx.NextStateSHA256 = staged->stateSHA256;
  tx.NextCredentialSHA256 = staged->credentialSHA256;
  tx.CloudRevocationConfirmed = false;
  tx.CloudBootstrapConfirmed = true;
  tx.SupersedesKind = guardKind;
  tx.SupersededStateSHA256 = supersededState;
  if (base::Error w = writeJournal(tx)) {
    auto back = readJournal();
    if (back.ok() && back->TransactionID == tx.TransactionID) {
      if (validateTransaction(*back).ok() && back->Kind == JournalKind::kBindingSupersession &&
          back->NextStateSHA256 == staged->stateSHA256 &&
          back->NextCredentialSHA256 == staged->credentialSHA256) {
        clearStagedMarkers();
        // What was read back may not be durable yet: when the write failed
        // at its directory sync, a power cut could still bring the guard
        // back. No file moves until the converted record is known to stay.
        if (base::Error d = syncDir()) {
          return base::Join({w, d, ErrPromotionOutcomeUnknown, ErrRelinkRecoveryPending});
        }
        if (base::Error d = recoverSupersession(*back)) {
          return base::Join({w, d, ErrRelinkRecoveryPending});
        }
        return {};
      }
      if (back->Kind == guardKind) return base::Join({w, removeRelinkCandidates()});
    }
    return base::Join({w, back.ok() ? base::Error() : back.error(), ErrPromotionOutcomeUnknown,
                       ErrRelinkRecoveryPending});
  }
  clearStagedMarkers();
  return promotePreparedSupersession(std::move(tx));
}

base::Error LinuxStore::promotePreparedSupersession(linuxTransaction tx) {
  auto fail = [&](base::Error e) -> base::Error {
    if (base::Error d = recoverSupersession(tx))
      return base::Join({e, d, ErrRelinkRecoveryPending});
    return {};
  };
  const std::string state = statePath(), cred = credentialsPath();
  if (base::Error err = refuseExisting(state + ".prev")) return fail(err);
  if (base::Error err = refuseExisting(cred + ".prev")) return fail(err);
  if (auto r = renameIfExists(*env_, cred, cred + ".prev"); !r.ok()) {
    return fail(base::Errorf("config: preservar credencial anterior no relink: {}", r.error()));
  }
  if (auto r = renameIfExists(*env_, state, state + ".prev"); !r.ok()) {
    return fail(base::Errorf("config: preservar state anterior no relink: {}", r.error()));
  }
  if (base::Error err = syncDir()) {
    return fail(base::Errorf("config: fsync dos backups do relink: {}", err));
  }
  if (base::Error err = env_->RenameFile(relinkCredPath(), cred)) {
    return fail(base::Errorf("config: promover credencial do relink: {}", err));
  }
  if (base::Error err = env_->RenameFile(relinkStatePath(), state)) {
    return fail(base::Errorf("config: promover state do relink: {}", err));
  }
  if (base::Error err = syncDir()) {
    return fail(base::Errorf("config: fsync do par promovido no relink: {}", err));
  }
  // The new pair is durable; a journal left behind is finished by the next
  // PrepareMutation or start-up.
  tx.Phase = JournalPhase::kCommitted;
  if (writeJournal(tx).ok()) (void)finishSupersession(tx);
  return {};
}

base::Error LinuxStore::recoverSupersession(linuxTransaction tx) {
  base::Error v = validateTransaction(tx);
  if (v || tx.Kind != JournalKind::kBindingSupersession)
    return base::Join({v, ErrRelinkRecoveryPending});
  auto pending = [](base::Error e) { return base::Join({e, ErrRelinkRecoveryPending}); };
  const std::string state = statePath(), cred = credentialsPath();
  if (base::Error err = placeExpected(*env_, cred, tx.NextCredentialSHA256, {relinkCredPath()})) {
    return pending(err);
  }
  if (base::Error err = placeExpected(*env_, state, tx.NextStateSHA256, {relinkStatePath()})) {
    return pending(err);
  }
  if (base::Error err = syncDir()) return pending(err);
  tx.Phase = JournalPhase::kCommitted;
  if (base::Error err = writeJournal(tx)) return pending(err);
  if (base::Error err = finishSupersession(tx)) return pending(err);
  return {};
}

base::Error LinuxStore::finishSupersession(const linuxTransaction& tx) {
  const std::string state = statePath(), cred = credentialsPath();
  auto matches = pairMatches(state, tx.NextStateSHA256, cred, tx.NextCredentialSHA256);
  if (!matches.ok()) return base::Join({matches.error(), ErrGenerationMismatch});
  if (!*matches) return ErrGenerationMismatch;
  if (base::Error err = syncDir()) return err;
  for (const std::string& p : {state + ".new", cred + ".new", state + ".prev", cred + ".prev",
                               relinkStatePath(), relinkCredPath()}) {
    if (base::Error err = removePath(*env_, p)) return err;
  }
  if (base::Error err = syncDir()) return err;
  if (base::Error err = removeJournal()) return err;
  (void)syncDir();
  return {};
}

}  // namespace quillmere::config
