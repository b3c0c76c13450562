// Unlink: a journaled intent brackets the cloud revocation, and clearing
// turns it into a confirmed unlink that recovery can always finish, because
// the unlinked state stays on disk (as state.json or state.json.new) until
// the credentials are gone.
#include <chrono>

#include "base/env.h"
#include "base/os_error.h"
#include "base/time.h"
#include "config/durable.h"
#include "config/file_ops.h"
#include "config/store_linux.h"

namespace quillmere::config {
namespace {

// Timestamps for UpdatedAt and StartedAt come from the system wall clock.
std::string nowRFC3339() { return base::FormatRFC3339(std::chrono::system_clock::now()); }

}  // namespace

// Both ArmUnlinkIntent and Clear stage these bytes as state.json.new and record their hash as
// NextStateSHA256, which confirmUnlinkIntent and recoverUnlink later compare against. The hash
// differs from call to call because UpdatedAt holds the current time.
base::Result<std::string> marshalUnlinkedState() {
  linuxStateFile s;
  s.SchemaVersion = "1";
  s.BindingState = base::LinkState::kUnlinked;
  s.UpdatedAt = nowRFC3339();
  return encodeStateFile(s);
}

// Stages the unlinked state first, syncs the directory, and only then journals the intent. Because
// of this order, any journal that names a NextStateSHA256 already has that file on disk. The
// journal also records the hashes of the current state and credentials, so later steps can tell
// whether the pair changed in between.
base::Error LinuxStore::ArmUnlinkIntent(const Config* cfg) {
  if (cfg == nullptr || !cfg->HasCredentials())
    return base::Error::New("config: unlink intent exige binding completo");
  if (base::Error err = PrepareMutation()) return err;
  // Leftover staged files, such as a .new from an earlier arm, are dropped so that the file
  // written below is the only staged one.
  if (base::Error err = DiscardStaging()) return err;
  auto bytes = readPersistenceFile(statePath());
  if (!bytes.ok()) return bytes.error();
  linuxStateFile state;
  // A state that fails to decode is reported as a generation mismatch, joined with the decode
  // error.
  if (base::Error err = decodeStateFile(*bytes, state)) {
    return base::Join({err, ErrGenerationMismatch});
  }
  if (base::Error err = validateState(state)) return err;
  // The intent must describe the active binding. An already unlinked state is refused, as is one
  // whose endpoint, thing name or IoT endpoint differs from cfg, or whose generation is not a
  // valid random ID.
  if (state.BindingState == base::LinkState::kUnlinked || state.EndpointID != cfg->EndpointID ||
      state.ThingName != cfg->ThingName || state.IotEndpoint != cfg->IotEndpoint ||
      !validRandomID(state.CredentialGeneration)) {
    return base::Errorf("config: state ativo nao pertence ao unlink solicitado: {}",
                        ErrGenerationMismatch);
  }
  const std::string stateHash = hashBytes(*bytes);
  auto credHash = fileSHA256(credentialsPath());
  if (!credHash.ok()) return base::Join({credHash.error(), ErrGenerationMismatch});
  // An empty hash stands for an absent credentials file, as Clear also reads it; without
  // credentials there is no complete pair to unlink.
  if (credHash->empty()) return ErrGenerationMismatch;

  auto unlinked = marshalUnlinkedState();
  if (!unlinked.ok()) return unlinked.error();
  const std::string prepared = statePath() + ".new";
  if (base::Error err = env_->WriteFileAtomic(prepared, *unlinked, 0600)) return err;
  if (base::Error err = syncDir()) return err;

  auto id = newRandomID(*env_);
  if (!id.ok()) return id.error();
  linuxTransaction tx;
  tx.SchemaVersion = "1";
  tx.TransactionID = *id;
  tx.Kind = JournalKind::kUnlinkIntent;
  tx.Phase = JournalPhase::kCloudRequestMayHaveCommitted;
  tx.PreviousGeneration = state.CredentialGeneration;
  tx.PreviousStateSHA256 = stateHash;
  tx.PreviousCredentialSHA256 = *credHash;
  tx.NextStateSHA256 = hashBytes(*unlinked);
  tx.StartedAt = nowRFC3339();
  base::Error w = writeNewJournal(tx);
  if (w.ok()) return {};
  // The journal write reported failure, so it is read back. If this very intent landed anyway, the
  // staged file must stay and the outcome is pending. An unreadable journal also leaves the
  // outcome unknown.
  auto back = readJournal();
  if (back.ok() && back->TransactionID == tx.TransactionID &&
      back->Kind == JournalKind::kUnlinkIntent) {
    return base::Join({w, ErrUnlinkOutcomePending});
  }
  if (!back.ok() && !base::IsNotExist(back.error())) {
    return base::Join({w, back.error(), ErrUnlinkOutcomePending});
  }
  // Only when no matching journal exists is the staged state removed, so nothing is left pointing
  // at it.
  base::Error cleanup = removePath(*env_, prepared);
  if (cleanup.ok()) cleanup = syncDir();
  return base::Join({w, cleanup});
}

// Backs out an intent once the cloud request did not commit. It removes only an intent in phase
// kCloudRequestMayHaveCommitted whose recorded hashes still match state and credentials. Every
// other case carries ErrUnlinkOutcomePending, so the caller keeps treating the outcome as unknown.
base::Error LinuxStore::DisarmUnlinkIntent(const Config*) {
  auto tx = readJournal();
  if (!tx.ok()) return base::Join({tx.error(), ErrUnlinkOutcomePending});
  base::Error v = validateTransaction(*tx);
  if (v || tx->Kind != JournalKind::kUnlinkIntent ||
      tx->Phase != JournalPhase::kCloudRequestMayHaveCommitted) {
    return base::Join({v, ErrUnlinkOutcomePending});
  }
  auto matches = pairMatches(statePath(), tx->PreviousStateSHA256, credentialsPath(),
                             tx->PreviousCredentialSHA256);
  if (!matches.ok()) {
    return base::Join({matches.error(), ErrGenerationMismatch, ErrUnlinkOutcomePending});
  }
  if (!*matches) return base::Join({ErrGenerationMismatch, ErrUnlinkOutcomePending});
  // The journal is removed and synced before the staged file. A crash in between then leaves a
  // stray .new, not a journal that names a missing file.
  if (base::Error err = removeJournal()) return base::Join({err, ErrUnlinkOutcomePending});
  if (base::Error err = syncDir()) return base::Join({err, ErrUnlinkOutcomePending});
  // The prepared unlinked state is only a leftover now; DiscardStaging takes
  // it if this fails.
  if (removePath(*env_, statePath() + ".new").ok()) (void)syncDir();
  return {};
}

// Resumes unlink work from the journal when one exists. Otherwise it records an unlink the cloud
// confirmed without an intent, or sweeps remnants of a store that is already unlinked. Any journal
// read error other than not-exist stops everything with ErrPromotionRecoveryPending.
base::Error LinuxStore::Clear() {
  auto tx = readJournal();
  if (tx.ok()) {
    if (base::Error v = validateTransaction(*tx)) return base::Join({v, ErrGenerationMismatch});
    switch (tx->Kind) {
      case JournalKind::kUnlinkIntent:
        return confirmUnlinkIntent(*tx);
      case JournalKind::kUnlinkConfirmed:
        if (base::Error err = recoverUnlink(*tx)) {
          return base::Join({err, ErrConfirmedUnlinkRecoveryPending});
        }
        return {};
      case JournalKind::kBindingReplace:
      case JournalKind::kRefreshGuard:
      case JournalKind::kBindingSupersession:
      case JournalKind::kUnrecognized:
        break;
    }
    // Other journal kinds are not unlink work. Only PrepareMutation's result is returned, and
    // nothing is removed in this call.
    return PrepareMutation();
  }
  if (!base::IsNotExist(tx.error())) return base::Join({tx.error(), ErrPromotionRecoveryPending});

  // No intent was armed: the cloud confirmed an unlink on its own account.
  if (base::Error err = PrepareMutation()) return err;
  auto unlinked = marshalUnlinkedState();
  if (!unlinked.ok()) return unlinked.error();
  auto stateHash = fileSHA256(statePath());
  if (!stateHash.ok()) return stateHash.error();
  auto credHash = fileSHA256(credentialsPath());
  if (!credHash.ok()) return credHash.error();
  std::string generation;
  // The generation is read only when a state file exists; an empty generation with a present state
  // leads to the remnant sweep below.
  if (!stateHash->empty()) {
    auto g = stateGeneration(statePath());
    if (!g.ok()) return g.error();
    generation = *g;
  }

  // Once a generation or credentials exist, all three must be present. For example, a state with a
  // valid generation but no credentials is refused with ErrGenerationMismatch, and so are
  // credentials without a state.
  if (!generation.empty() || !credHash->empty()) {
    if (!validRandomID(generation) || stateHash->empty() || credHash->empty()) {
      return base::Errorf("config: unlink exige par ativo completo: {}", ErrGenerationMismatch);
    }
    auto id = newRandomID(*env_);
    if (!id.ok()) return id.error();
    linuxTransaction confirmed;
    confirmed.SchemaVersion = "1";
    confirmed.TransactionID = *id;
    confirmed.Kind = JournalKind::kUnlinkConfirmed;
    confirmed.Phase = JournalPhase::kPrepared;
    confirmed.PreviousGeneration = generation;
    confirmed.PreviousStateSHA256 = *stateHash;
    confirmed.PreviousCredentialSHA256 = *credHash;
    confirmed.NextStateSHA256 = hashBytes(*unlinked);
    confirmed.CloudRevocationConfirmed = true;
    confirmed.StartedAt = nowRFC3339();
    const std::string prepared = statePath() + ".new";
    if (base::Error err = env_->WriteFileAtomic(prepared, *unlinked, 0600)) return err;
    if (base::Error err = syncDir()) return err;
    // Same read-back as in ArmUnlinkIntent. The cloud revocation is already confirmed here, so an
    // undecided outcome carries ErrConfirmedUnlinkRecoveryPending, which Clear's kUnlinkConfirmed
    // branch can finish.
    if (base::Error w = writeNewJournal(confirmed)) {
      auto back = readJournal();
      if (back.ok() && back->TransactionID == confirmed.TransactionID &&
          back->Kind == JournalKind::kUnlinkConfirmed && back->CloudRevocationConfirmed) {
        return base::Join({w, ErrConfirmedUnlinkRecoveryPending});
      }
      if (!back.ok() && !base::IsNotExist(back.error())) {
        return base::Join({w, back.error(), ErrConfirmedUnlinkRecoveryPending});
      }
      (void)removePath(*env_, prepared);
      return w;
    }
    return finishConfirmedUnlink(confirmed);
  }

  // A state with neither a generation nor credentials is accepted only if it decodes, validates
  // and is already unlinked. Clear then just removes leftover files and keeps state.json.
  if (!stateHash->empty()) {
    auto bytes = readPersistenceFile(statePath());
    if (!bytes.ok()) return bytes.error();
    linuxStateFile state;
    if (base::Error err = decodeStateFile(*bytes, state)) {
      return base::Join({ErrGenerationMismatch, err});
    }
    base::Error v = validateState(state);
    if (v || state.BindingState != base::LinkState::kUnlinked)
      return base::Join({ErrGenerationMismatch, v});
    if (base::Error err = removeBindingRemnants()) return err;
    return syncDir();
  }
  return {};
}

// Takes tx by value because it rewrites the same entry, with the same TransactionID, as a
// confirmed unlink in phase kPrepared. This happens only after the pair still matches its
// pre-intent hashes and the staged file matches NextStateSHA256. From this write on, a crash is
// resumed by Clear's kUnlinkConfirmed branch.
base::Error LinuxStore::confirmUnlinkIntent(linuxTransaction tx) {
  base::Error v = validateTransaction(tx);
  if (v || tx.Kind != JournalKind::kUnlinkIntent) return base::Join({v, ErrUnlinkOutcomePending});
  auto matches = pairMatches(statePath(), tx.PreviousStateSHA256, credentialsPath(),
                             tx.PreviousCredentialSHA256);
  if (!matches.ok()) {
    return base::Join({matches.error(), ErrGenerationMismatch, ErrConfirmedUnlinkRecoveryPending});
  }
  if (!*matches) return base::Join({ErrGenerationMismatch, ErrConfirmedUnlinkRecoveryPending});
  auto prepared = fileSHA256(statePath() + ".new");
  if (!prepared.ok()) {
    return base::Join({prepared.error(), ErrGenerationMismatch, ErrConfirmedUnlinkRecoveryPending});
  }
  if (*prepared != tx.NextStateSHA256) {
    return base::Join({ErrGenerationMismatch, ErrConfirmedUnlinkRecoveryPending});
  }
  tx.Kind = JournalKind::kUnlinkConfirmed;
  tx.Phase = JournalPhase::kPrepared;
  tx.CloudRevocationConfirmed = true;
  if (base::Error err = writeJournal(tx)) {
    return base::Join({err, ErrConfirmedUnlinkRecoveryPending});
  }
  return finishConfirmedUnlink(tx);
}

// Runs recovery at most twice. If both attempts fail, the joined errors are tagged as pending only
// while the confirmed journal is still on disk.
base::Error LinuxStore::finishConfirmedUnlink(const linuxTransaction& tx) {
  base::Error first = recoverUnlink(tx);
  if (first.ok()) return {};
  base::Error second = recoverUnlink(tx);
  if (second.ok()) return {};
  return markConfirmedUnlinkPending(tx.TransactionID, base::Join({first, second}));
}

base::Error LinuxStore::recoverUnlink(linuxTransaction tx) {
  if (base::Error v = validateTransaction(tx)) return base::Join({v, ErrGenerationMismatch});
  const std::string state = statePath(), cred = credentialsPath();
  // The unlinked state is put in place, taken from state.json.new if needed, before any credential
  // is deleted. Credentials are therefore never gone while state.json still describes a linked
  // binding.
  if (base::Error err = placeExpected(*env_, state, tx.NextStateSHA256, {state + ".new"}))
    return err;
  for (const std::string& p :
       {cred, cred + ".new", cred + ".prev", state + ".prev", state + ".new"}) {
    if (base::Error err = removePath(*env_, p)) return err;
  }
  if (base::Error err = syncDir()) return err;
  // The committed phase is written before the journal is removed, so a failed removal leaves a
  // journal that says the files are already done.
  tx.Phase = JournalPhase::kCommitted;
  if (base::Error err = writeJournal(tx)) return err;
  if (base::Error err = removeJournal()) return err;
  (void)syncDir();
  return {};
}

// Adds ErrConfirmedUnlinkRecoveryPending only when the journal still holds this confirmed
// transaction. A missing or different journal returns err as it is, and an unreadable one joins
// both errors with the pending marker.
base::Error LinuxStore::markConfirmedUnlinkPending(const std::string& transactionID,
                                                   base::Error err) {
  if (err.ok()) return {};
  auto tx = readJournal();
  if (!tx.ok()) {
    if (base::IsNotExist(tx.error())) return err;
    return base::Join({err, tx.error(), ErrConfirmedUnlinkRecoveryPending});
  }
  if (tx->TransactionID == transactionID && tx->Kind == JournalKind::kUnlinkConfirmed &&
      tx->CloudRevocationConfirmed) {
    return base::Join({err, ErrConfirmedUnlinkRecoveryPending});
  }
  return err;
}

// Unlike recoverUnlink, every removal is attempted and all errors are joined, instead of stopping
// at the first failure. state.json is not in the list because it holds the unlinked state.
base::Error LinuxStore::removeBindingRemnants() {
  const std::string state = statePath(), cred = credentialsPath();
  std::vector<base::Error> failures;
  for (const std::string& p :
       {cred, cred + ".new", cred + ".prev", state + ".new", state + ".prev"}) {
    failures.push_back(removePath(*env_, p));
  }
  return base::Join(std::move(failures));
}

}  // namespace quillmere::config
