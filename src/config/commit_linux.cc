// Writing a binding: commit, staging, promotion and the mutation gate.
#include <fmt/format.h>

#include <chrono>

#include "base/context.h"
#include "base/env.h"
#include "base/os_error.h"
#include "base/time.h"
#include "config/durable.h"
#include "config/file_ops.h"
#include "config/store_linux.h"

namespace quillmere::config {
namespace {

// Returns the directory whose entries change when `path` is written. A bare name gives ".", a file
// just under the root gives "/", and anything else gives the text before the last slash; for
// example, "/var/lib/q/state.json" gives "/var/lib/q".
std::string parentDir(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// All validation runs before any disk write, so a refused config leaves both files untouched. The
// envelope is then encrypted and written, and its directory synced, before the state file is
// written and synced. When the paths are one of the two staging pairs, the generation and the
// hashes of the exact bytes written are recorded for promotion.
base::Error LinuxStore::commit(Config* cfg, const std::string& statePathArg,
                               const std::string& credPath) {
  if (cfg == nullptr) return base::Error::New("config: cfg nil");
  if (cfg->IotToken.empty() || cfg->CommandSigningKey.empty() || cfg->UninstallToken.empty()) {
    return base::Error::New("config: envelope de binding exige os tres segredos");
  }
  if (cfg->EndpointID.empty() || cfg->ThingName.empty() || cfg->IotEndpoint.empty()) {
    return base::Error::New("config: binding exige endpoint_id, thing_name e iot_endpoint");
  }
  // api_base is optional and checked only when it is set, whereas iot_endpoint must always be a
  // valid hostname.
  if (!cfg->ApiBase.empty() && !validHTTPSBase(cfg->ApiBase)) {
    return base::Error::New("config: api_base exige URL HTTPS");
  }
  if (!validDNSHostname(cfg->IotEndpoint)) {
    return base::Error::New("config: iot_endpoint exige hostname");
  }
  if (base::Error err =
          validateDiagnostics(cfg->DiagnosticsUploadEnabled, cfg->DiagnosticsConsentSource,
                              cfg->DiagnosticsConsentAt)) {
    return err;
  }

  // One fresh generation goes into both the envelope and the state file. stagedCandidateAt and
  // Promote compare it later to tell whether the two files belong together.
  auto generation = newRandomID(*env_);
  if (!generation.ok()) return generation.error();

  linuxCredentialEnvelope env;
  env.SchemaVersion = "1";
  env.CredentialGeneration = *generation;
  env.IotToken = cfg->IotToken.Clone();
  env.CommandSigningKey = cfg->CommandSigningKey.Clone();
  env.UninstallToken = cfg->UninstallToken.Clone();
  env.IotTokenExpiresAt = cfg->IotTokenExpiresAt;
  // The pending revoke is copied and bound to the new generation before it is validated. A request
  // carried over from an older binding is therefore checked against the generation it will be
  // stored with.
  if (cfg->PendingRevoke) {
    RevokeRequest copy = *cfg->PendingRevoke;
    copy.ExpectedBindingGeneration = *generation;
    if (base::Error err = validatePendingRevoke(&copy, *generation)) return err;
    env.PendingRevoke = std::move(copy);
  }

  base::Secret plaintext = encodeEnvelope(env);
  auto cipher = env_->Encrypt(base::Context::Background(), plaintext);
  if (!cipher.ok()) return base::Errorf("config: cifrar envelope: {}", cipher.error());
  // An empty ciphertext, or one above kPersistenceFileLimit (1 MiB), is refused before writing,
  // since readPersistenceFile would reject a larger file when it is read back.
  if (cipher->empty() || cipher->size() > kPersistenceFileLimit) {
    return base::Error::New("config: ciphertext de envelope invalido");
  }
  // If this write or its sync fails, the state file at statePathArg has not been touched yet.
  if (base::Error err = env_->WriteFileAtomic(credPath, *cipher, 0600)) return err;
  if (base::Error err = env_->SyncDir(parentDir(credPath))) return err;

  linuxStateFile state;
  state.SchemaVersion = "1";
  state.CredentialGeneration = *generation;
  state.BindingState = cfg->BindingInvalid ? base::LinkState::kInvalid : base::LinkState::kLinked;
  state.ApiBase = cfg->ApiBase;
  state.EndpointID = cfg->EndpointID;
  state.ThingName = cfg->ThingName;
  state.IotEndpoint = cfg->IotEndpoint;
  state.Diagnostics = {cfg->DiagnosticsUploadEnabled, cfg->DiagnosticsConsentSource,
                       cfg->DiagnosticsConsentAt};
  state.RevocationPending = env.PendingRevoke.has_value();
  state.RefreshGuardArmed = cfg->RefreshGuardArmed;
  // Wall-clock time goes into the state bytes, so two commits of the same config produce different
  // bytes and different stagedStateSHA256 values.
  state.UpdatedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  std::string stateBytes = encodeStateFile(state);
  if (base::Error err = env_->WriteFileAtomic(statePathArg, stateBytes, 0600)) return err;
  if (base::Error err = env_->SyncDir(parentDir(statePathArg))) return err;

  // Only the ".new" pair beside the live files, or the relink pair, is remembered. For example,
  // statePath() "/d/state.json" needs statePathArg "/d/state.json.new". A commit to any other
  // paths writes the files but leaves the staged fields as they were.
  bool stagedPair = statePathArg == statePath() + ".new" && credPath == credentialsPath() + ".new";
  bool relinkPair = statePathArg == relinkStatePath() && credPath == relinkCredPath();
  if (stagedPair || relinkPair) {
    stagedGeneration = *generation;
    stagedStateSHA256 = hashBytes(stateBytes);
    stagedCredentialSHA256 = hashBytes(*cipher);
  }
  // The caller's pending revoke receives the new generation only after both files are written, so
  // a failed commit never changes cfg.
  if (cfg->PendingRevoke) cfg->PendingRevoke->ExpectedBindingGeneration = *generation;
  return {};
}

// The method passes the mutation gate and then stages to the ".new" pair. One case differs: the
// gate reports a pending refresh recovery and cfg carries a pending revoke. Then it stages to the
// relink paths and records which refresh-guard transaction the relink will supersede. Any other
// gate error is returned unchanged, with nothing written.
base::Error LinuxStore::SaveStaging(Config* cfg) {
  base::Error err = PrepareMutation();
  if (err) {
    if (!base::Is(err, ErrRefreshRecoveryPending) || cfg == nullptr || !cfg->PendingRevoke) {
      return err;
    }
    // A relink may supersede a refresh guard whose outcome is in doubt: its
    // pair is staged aside and promoted by the supersession.
    if (base::Error perr = prepareRefreshSupersession()) return perr;
    // The journal is read again after prepareRefreshSupersession. If it is unreadable or no longer
    // a refresh guard, ErrRefreshRecoveryPending is joined in so that callers still see the gate's
    // sentinel.
    auto tx = readJournal();
    if (!tx.ok() || tx->Kind != JournalKind::kRefreshGuard) {
      return base::Join({tx.ok() ? base::Error() : tx.error(), ErrRefreshRecoveryPending});
    }
    if (base::Error cerr = commit(cfg, relinkStatePath(), relinkCredPath())) return cerr;
    // These two fields send the next Promote to promoteRelinkSupersession instead of to the ".new"
    // pair.
    stagedRelinkSupersedes = JournalKind::kRefreshGuard;
    stagedRelinkTransaction = tx->TransactionID;
    return {};
  }
  return commit(cfg, statePath() + ".new", credentialsPath() + ".new");
}

// A staging error returns before promotion is attempted, so Promote only ever sees a pair this
// call has just staged.
base::Error LinuxStore::Save(Config* cfg) {
  if (base::Error err = SaveStaging(cfg)) return err;
  return Promote();
}

base::Result<StagedPair> LinuxStore::stagedCandidate() const {
  return stagedCandidateAt(statePath() + ".new", credentialsPath() + ".new");
}

// The staged files are read again, and accepted only when their generation and both hashes equal
// what the last staging commit recorded. Every refusal wraps ErrGenerationMismatch, except a
// failure to read the generation itself.
base::Result<StagedPair> LinuxStore::stagedCandidateAt(const std::string& stagedState,
                                                       const std::string& stagedCred) const {
  auto generation = stateGeneration(stagedState);
  if (!generation.ok()) {
    return base::Errorf("config: ler geracao do state staged: {}", generation.error());
  }
  if (!validRandomID(*generation)) {
    return base::Errorf("config: geracao staged invalida: {}", ErrGenerationMismatch);
  }
  auto stateHash = fileSHA256(stagedState);
  if (!stateHash.ok()) {
    return base::Error::Wrap(
        fmt::format("config: hash do state staged: {}", stateHash.error().Message()),
        {stateHash.error(), ErrGenerationMismatch});
  }
  // fileSHA256 returns "" for a missing file, so an empty hash here means the staged file is
  // absent.
  if (stateHash->empty()) {
    return base::Errorf("config: state staged ausente: {}", ErrGenerationMismatch);
  }
  auto credHash = fileSHA256(stagedCred);
  if (!credHash.ok()) {
    return base::Error::Wrap(
        fmt::format("config: hash da credencial staged: {}", credHash.error().Message()),
        {credHash.error(), ErrGenerationMismatch});
  }
  if (credHash->empty()) {
    return base::Errorf("config: credencial staged ausente: {}", ErrGenerationMismatch);
  }
  // An empty stagedGeneration means nothing has been staged, or an earlier Promote has already
  // consumed what was staged.
  if (stagedGeneration.empty() || stagedGeneration != *generation ||
      stagedStateSHA256 != *stateHash || stagedCredentialSHA256 != *credHash) {
    return base::Errorf("config: staging mudou depois de cifrado: {}", ErrGenerationMismatch);
  }
  return StagedPair{*generation, *stateHash, *credHash};
}

base::Error LinuxStore::Promote() {
  // A staged relink is promoted only while the journal still holds the same guard kind and
  // transaction ID recorded at staging. Otherwise the outcome is reported as unknown and the
  // relink pair is left where it is.
  if (stagedRelinkSupersedes) {
    auto tx = readJournal();
    if (!tx.ok()) return base::Join({tx.error(), ErrPromotionOutcomeUnknown});
    if (tx->Kind == *stagedRelinkSupersedes && tx->TransactionID == stagedRelinkTransaction) {
      return promoteRelinkSupersession(*tx);
    }
    return base::Join({base::Error::New("config: guard de relink mudou antes da promocao"),
                       ErrPromotionOutcomeUnknown});
  }
  auto staged = stagedCandidate();
  if (!staged.ok()) return staged.error();
  // This attempt consumes the staged pair: after any failure below, a later
  // Promote without a new staging must not take a binding that its caller
  // has already given up (and may have revoked).
  stagedGeneration.clear();
  stagedStateSHA256.clear();
  stagedCredentialSHA256.clear();

  // The live pair is hashed so the journal can record it as the previous pair for rollback. Two
  // missing files mean a first binding, with an empty previous generation.
  auto liveStateHash = fileSHA256(statePath());
  if (!liveStateHash.ok()) return liveStateHash.error();
  auto liveCredHash = fileSHA256(credentialsPath());
  if (!liveCredHash.ok()) return liveCredHash.error();
  std::string liveGeneration;
  if (!liveStateHash->empty()) {
    auto g = stateGeneration(statePath());
    if (!g.ok()) return g.error();
    liveGeneration = *g;
  }
  // The live pair must be wholly present or wholly absent. A state file with a generation but no
  // credential file (an empty credential hash) is refused before anything is journaled.
  if (liveCredHash->empty() != liveGeneration.empty()) {
    return base::Errorf("config: par anterior incoerente: {}", ErrGenerationMismatch);
  }

  // The journal records the previous and the next hashes before any rename, so recovery can tell
  // which pair is live however far the renames got.
  linuxTransaction tx;
  auto id = newRandomID(*env_);
  if (!id.ok()) return id.error();
  tx.SchemaVersion = "1";
  tx.TransactionID = *id;
  tx.Kind = JournalKind::kBindingReplace;
  tx.Phase = JournalPhase::kPrepared;
  tx.PreviousGeneration = liveGeneration;
  tx.NextGeneration = staged->generation;
  tx.PreviousStateSHA256 = *liveStateHash;
  tx.PreviousCredentialSHA256 = *liveCredHash;
  tx.NextStateSHA256 = staged->stateSHA256;
  tx.NextCredentialSHA256 = staged->credentialSHA256;
  tx.StartedAt = base::FormatRFC3339(std::chrono::system_clock::now());
  if (base::Error err = writeNewJournal(tx)) {
    // ErrPromotionRecoveryPending from writeNewJournal is returned as is, without reading the
    // journal back.
    if (err.SameAs(ErrPromotionRecoveryPending)) return err;
    // The journal may have reached the disk even though the write reported
    // a failure (its directory sync failed). Left alone it would block every
    // later mutation while the caller believes nothing happened, so it is
    // rolled back like any other failed step.
    auto written = readJournal();
    if (!written.ok()) {
      if (base::IsNotExist(written.error())) return err;
      return base::Join({err, written.error(), ErrPromotionRecoveryPending});
    }
    // A journal with a different transaction ID belongs to some other attempt, so it is left for
    // its own recovery and only the write error is returned.
    if (written->TransactionID != tx.TransactionID) return err;
    return failPreparedTransaction(tx, err, true);
  }
  // With withRollback true, a failed step rolls back to the previous pair. With false,
  // ErrRefreshRecoveryPending is joined in and the journal is left as it is.
  return promotePreparedTransaction(std::move(tx), true);
}

// The kRollbackRequired phase is journaled before recoverBinding runs, so a crash between the two
// leaves a journal that PrepareMutation treats as finishable. A failed journal write yields
// ErrPromotionOutcomeUnknown, a failed recovery yields ErrPromotionRecoveryPending, and a full
// rollback returns the original error alone.
base::Error LinuxStore::failPreparedTransaction(linuxTransaction& tx, base::Error e,
                                                bool withRollback) {
  if (!withRollback) return base::Join({e, ErrRefreshRecoveryPending});
  tx.Phase = JournalPhase::kRollbackRequired;
  if (base::Error w = writeJournal(tx)) return base::Join({e, w, ErrPromotionOutcomeUnknown});
  if (base::Error r = recoverBinding(tx)) return base::Join({e, r, ErrPromotionRecoveryPending});
  return e;
}

base::Error LinuxStore::promotePreparedTransaction(linuxTransaction tx, bool withRollback) {
  // The lambda captures tx by reference, so failPreparedTransaction changes the phase of this very
  // record before writing it.
  auto fail = [&](base::Error e) {
    return failPreparedTransaction(tx, std::move(e), withRollback);
  };
  const std::string state = statePath(), cred = credentialsPath();
  // A leftover ".prev" file stops the promotion before any rename, so a backup from an earlier
  // attempt is never overwritten.
  if (base::Error err = refuseExisting(state + ".prev")) return fail(err);
  if (base::Error err = refuseExisting(cred + ".prev")) return fail(err);
  // A live file that does not exist is skipped, which covers a first binding that has no previous
  // pair to preserve.
  if (auto r = renameIfExists(*env_, cred, cred + ".prev"); !r.ok()) {
    return fail(base::Errorf("config: preservar credencial anterior: {}", r.error()));
  }
  if (auto r = renameIfExists(*env_, state, state + ".prev"); !r.ok()) {
    return fail(base::Errorf("config: preservar state anterior: {}", r.error()));
  }
  // The renames to ".prev" are made durable before any ".new" file is renamed onto the live names.
  if (base::Error err = syncDir()) {
    return fail(base::Errorf("config: fsync dos backups anteriores: {}", err));
  }
  if (base::Error err = env_->RenameFile(cred + ".new", cred)) {
    return fail(base::Errorf("config: promover credencial: {}", err));
  }
  if (base::Error err = env_->RenameFile(state + ".new", state)) {
    return fail(base::Errorf("config: promover state: {}", err));
  }
  if (base::Error err = syncDir()) {
    return fail(base::Errorf("config: fsync do par promovido: {}", err));
  }
  // The new pair is durable from here on; a journal left behind is finished
  // by the next PrepareMutation or by start-up recovery.
  tx.Phase = JournalPhase::kCommitted;
  // finishBindingTransaction runs only when the committed phase was written, and its result is
  // discarded.
  if (writeJournal(tx).ok()) (void)finishBindingTransaction(tx);
  return {};
}

// This is the gate every mutation passes. With no journal, the mutation may proceed. Otherwise the
// journal's kind decides whether recovery can finish it now or which pending sentinel blocks the
// mutation. Any journal read error other than not-exist blocks with ErrPromotionRecoveryPending.
base::Error LinuxStore::PrepareMutation() {
  auto tx = readJournal();
  if (!tx.ok()) {
    if (base::IsNotExist(tx.error())) return {};
    return base::Join({ErrPromotionRecoveryPending, tx.error()});
  }
  switch (tx->Kind) {
    case JournalKind::kBindingReplace: {
      // A rollback that was journaled but could not be completed is finished
      // here as start-up would finish it; otherwise mutations would stay
      // refused until the daemon happened to restart. A prepared one is
      // finished only when its new pair is already live.
      bool finishable = false;
      switch (tx->Phase) {
        case JournalPhase::kCommitted:
        case JournalPhase::kRollbackRequired:
          finishable = true;
          break;
        case JournalPhase::kPrepared: {
          // A prepared replacement counts as finishable only when the live files already hash to
          // the journaled next pair. A read error counts as no match.
          auto matches = pairMatches(statePath(), tx->NextStateSHA256, credentialsPath(),
                                     tx->NextCredentialSHA256);
          finishable = matches.ok() && *matches;
          break;
        }
        case JournalPhase::kCloudRequestMayHaveCommitted:
        case JournalPhase::kUnrecognized:
          break;
      }
      // A finishable journal still blocks with ErrPromotionRecoveryPending when recoverBinding
      // fails.
      if (finishable && recoverBinding(*tx).ok()) return {};
      return ErrPromotionRecoveryPending;
    }
    case JournalKind::kRefreshGuard:
      // Only a guard whose refreshed pair is journaled is finished; an armed
      // one waits for its own request's answer.
      if (recoverRefresh(*tx).ok()) return {};
      return ErrRefreshRecoveryPending;
    case JournalKind::kBindingSupersession:
      // A supersession is finished here; if its recovery fails, the error is joined with
      // ErrRelinkRecoveryPending.
      if (base::Error err = recoverSupersession(*tx)) {
        return joinSentinel(err, ErrRelinkRecoveryPending);
      }
      return {};
    // Both unlink kinds always block, and no recovery is attempted from this gate.
    case JournalKind::kUnlinkConfirmed:
      return ErrConfirmedUnlinkRecoveryPending;
    case JournalKind::kUnlinkIntent:
      return ErrUnlinkOutcomePending;
    // An unrecognized kind leaves the switch and is blocked with ErrPromotionRecoveryPending.
    case JournalKind::kUnrecognized:
      break;
  }
  return ErrPromotionRecoveryPending;
}

}  // namespace quillmere::config
