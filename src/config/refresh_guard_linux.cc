// The refresh guard: a journal that makes the window of a token refresh
// visible on disk. Once the refreshed pair is journaled, it only moves
// forward; the old pair is never restored.
#include <chrono>

#include "base/env.h"
#include "base/os_error.h"
#include "base/time.h"
#include "config/durable.h"
#include "config/file_ops.h"
#include "config/store_linux.h"

namespace quillmere::config {

// Gives back the journal only when it is valid and is an armed refresh guard. Every failure
// carries ErrRefreshRecoveryPending.
base::Result<linuxTransaction> LinuxStore::readArmedGuard() const {
  auto tx = readJournal();
  if (!tx.ok()) return base::Join({tx.error(), ErrRefreshRecoveryPending});
  base::Error v = validateTransaction(*tx);
  if (v || !isArmedRefreshGuard(*tx)) return base::Join({ErrRefreshRecoveryPending, v});
  return tx;
}

// Runs before the refresh request. Staging is discarded first, then the hashes and generation of
// the live pair are journaled with phase kCloudRequestMayHaveCommitted. A missing pair, an empty
// hash or a generation that validRandomID rejects is refused as a mismatch.
base::Error LinuxStore::ArmRefreshGuard() {
  if (base::Error err = PrepareMutation()) return err;
  if (base::Error err = DiscardStaging()) return err;
  auto stateHash = fileSHA256(statePath());
  if (!stateHash.ok() || stateHash->empty()) {
    return base::Errorf("config: state ativo ausente ao armar refresh: {}", ErrGenerationMismatch);
  }
  auto credHash = fileSHA256(credentialsPath());
  if (!credHash.ok() || credHash->empty()) {
    return base::Errorf("config: credential ativo ausente ao armar refresh: {}",
                        ErrGenerationMismatch);
  }
  auto generation = stateGeneration(statePath());
  if (!generation.ok() || !validRandomID(*generation)) {
    return base::Errorf("config: geracao ativa invalida ao armar refresh: {}",
                        ErrGenerationMismatch);
  }
  auto id = newRandomID(*env_);
  if (!id.ok()) return id.error();
  linuxTransaction tx;
  tx.SchemaVersion = "1";
  tx.TransactionID = *id;
  tx.Kind = JournalKind::kRefreshGuard;
  tx.Phase = JournalPhase::kCloudRequestMayHaveCommitted;
  tx.PreviousGeneration = *generation;
  tx.PreviousStateSHA256 = *stateHash;
  tx.PreviousCredentialSHA256 = *credHash;
  tx.StartedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  if (base::Error w = writeNewJournal(tx)) return base::Join({w, ErrRefreshRecoveryPending});
  return {};
}

// Removes only a journal that readArmedGuard accepts. The directory is then synced so the removal
// lasts, and a failure at either step keeps the pending sentinel.
base::Error LinuxStore::DisarmRefreshGuard() {
  auto tx = readArmedGuard();
  if (!tx.ok()) return tx.error();
  if (base::Error err = removeJournal()) return base::Join({err, ErrRefreshRecoveryPending});
  if (base::Error err = syncDir()) return base::Join({err, ErrRefreshRecoveryPending});
  return {};
}

// The steps run in this order: the guard is checked, the live pair is checked against it and the
// slots are cleared, the refreshed pair is written to the .new files, and its generation and
// hashes are journaled as kPrepared before promotion. From that write on, recovery only rolls
// forward.
base::Error LinuxStore::SaveRefreshed(Config* cfg) {
  auto tx = readArmedGuard();
  if (!tx.ok()) return tx.error();
  if (base::Error err = prepareRefreshSupersession()) return err;
  if (base::Error err = commit(cfg, statePath() + ".new", credentialsPath() + ".new")) {
    return base::Join({err, ErrRefreshRecoveryPending});
  }
  auto staged = stagedCandidate();
  if (!staged.ok()) return base::Join({staged.error(), ErrRefreshRecoveryPending});
  tx->NextGeneration = staged->generation;
  tx->NextStateSHA256 = staged->stateSHA256;
  tx->NextCredentialSHA256 = staged->credentialSHA256;
  tx->Phase = JournalPhase::kPrepared;
  base::Error w = writeJournal(*tx);
  // Whatever the write reported, this staged pair is the guard's alone now:
  // no ordinary promotion may take it.
  clearStagedMarkers();
  if (w) return base::Join({w, ErrRefreshRecoveryPending});
  return promotePreparedTransaction(std::move(*tx), false);
}

// The live pair must still hash to what the guard recorded. Leftover .prev backups are refused
// rather than removed, while the .new and relink staging files are removed and the removal is
// synced.
base::Error LinuxStore::prepareRefreshSupersession() {
  auto tx = readArmedGuard();
  if (!tx.ok()) return tx.error();
  auto matches = pairMatches(statePath(), tx->PreviousStateSHA256, credentialsPath(),
                             tx->PreviousCredentialSHA256);
  if (!matches.ok()) {
    return base::Join({ErrRefreshRecoveryPending, ErrGenerationMismatch, matches.error()});
  }
  if (!*matches) return base::Join({ErrRefreshRecoveryPending, ErrGenerationMismatch});
  for (const std::string& p : {statePath() + ".prev", credentialsPath() + ".prev"}) {
    if (base::Error err = refuseExisting(p)) return base::Join({err, ErrRefreshRecoveryPending});
  }
  for (const std::string& p :
       {statePath() + ".new", credentialsPath() + ".new", relinkStatePath(), relinkCredPath()}) {
    if (base::Error err = removePath(*env_, p)) return base::Join({err, ErrRefreshRecoveryPending});
  }
  if (base::Error err = syncDir()) return base::Join({err, ErrRefreshRecoveryPending});
  return {};
}

// Only a prepared or committed guard is rolled forward. A guard still in
// kCloudRequestMayHaveCommitted stays pending, because the disk cannot tell whether the refresh
// took effect. The credential file is placed before the state file.
base::Error LinuxStore::recoverRefresh(linuxTransaction tx) {
  if (base::Error v = validateTransaction(tx)) return base::Join({v, ErrRefreshRecoveryPending});
  if (tx.Kind != JournalKind::kRefreshGuard || !isPreparedOrCommitted(tx.Phase)) {
    return ErrRefreshRecoveryPending;
  }
  const std::string state = statePath(), cred = credentialsPath();
  auto pending = [](base::Error e) { return base::Join({e, ErrRefreshRecoveryPending}); };
  if (base::Error err = placeExpected(*env_, cred, tx.NextCredentialSHA256, {cred + ".new"})) {
    return pending(err);
  }
  if (base::Error err = placeExpected(*env_, state, tx.NextStateSHA256, {state + ".new"})) {
    return pending(err);
  }
  if (base::Error err = syncDir()) return pending(err);
  // Committed is written only after the sync, so the journal never names a pair whose placement is
  // not yet durable.
  tx.Phase = JournalPhase::kCommitted;
  if (base::Error err = writeJournal(tx)) return pending(err);
  if (base::Error err = finishBindingTransaction(tx)) return pending(err);
  return {};
}

}  // namespace quillmere::config
