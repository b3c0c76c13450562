// LinuxStore: the binding store under /var/lib/quillmere. A binding is two
// files, state.json and the encrypted credentials.cred; every change of them
// is a journaled transaction (transaction.json) that start-up recovery can
// finish or roll back after a crash.
//
// The store has no lock: its owner (the link manager) serializes every call,
// and recovery and Load run before anything else exists.
#pragma once

#include <optional>
#include <string>

#include "base/env.h"
#include "base/error.h"
#include "base/result.h"
#include "config/journal.h"
#include "config/model.h"
#include "config/records.h"
#include "config/store_dir.h"

namespace quillmere::config {

inline constexpr char kDefaultStoreDir[] = "/var/lib/quillmere";

struct LoadResult {
  // Absent only on failures that are not about the stored binding itself.
  std::optional<Config> config;
  // True only when neither binding file exists.
  bool noLocalState = false;
  base::Error err;
};

// What start-up finds: recovery's outcome and the binding loaded after it.
struct StartUp {
  base::Error recovery;
  LoadResult loaded;
};

// The active pair as a relink sees it.
struct ActiveRelinkState {
  linuxStateFile state;
  std::string stateSHA256;
  std::string credentialSHA256;
};

struct StagedPair {
  std::string generation;
  std::string stateSHA256;
  std::string credentialSHA256;
};

class LinuxStore {
 public:
  // Every file change, random draw and host-key call goes through `env`,
  // which must outlive the store. `dir` empty means kDefaultStoreDir.
  explicit LinuxStore(base::Env* env, std::string dir = {});

  // ---- Interface of the link manager and the daemon ----

  // The daemon's first call: refuses a directory that anyone else could
  // change and holds the store's lock until this value goes (store_dir.h).
  // On an error nothing in the directory has been read or written.
  base::Error Open();

  // The stored binding. Never changes a file. A binding that breaks a rule
  // comes back with BindingInvalid set and an error matching
  // ErrCredentialInvalid or ErrGenerationMismatch.
  LoadResult Load() const;

  // Finishes or classifies an interrupted transaction; with no journal,
  // removes staged files that no transaction owns and flushes the
  // directory, which also makes durable what an earlier process renamed or
  // removed without flushing before anyone acts on it.
  base::Error RecoverPendingTransaction();

  // RecoverPendingTransaction, then Load: the daemon's start-up. With no
  // journal, the closing flush of the directory runs while Load waits for
  // the decryption; both have ended when this returns, and the result is
  // the one the two calls in turn give.
  StartUp RecoverAndLoad();

  // The gate of every mutation: succeeds only when no transaction is pending
  // afterwards (a finishable one is finished first).
  base::Error PrepareMutation();

  // Encrypts and writes `cfg` as state.json.new / credentials.cred.new and
  // remembers their hashes. A pending revocation of `cfg` gets the new
  // credential generation.
  base::Error SaveStaging(Config* cfg);

  // Journals a binding_replace and renames the staged pair into place. On a
  // failure the previous pair is live again (the error alone), or the
  // outcome is pending (ErrPromotionOutcomeUnknown/ErrPromotionRecoveryPending).
  base::Error Promote();

  // SaveStaging, then Promote.
  base::Error Save(Config* cfg);

  // Removes the .new and .relink.new pairs and temporary files; refuses
  // while a journal exists.
  base::Error DiscardStaging();

  // Rewrites only the diagnostics consent in state.json.
  base::Error SaveMetadata(const Config* cfg);

  // ---- Refresh guard: arm before the token-refresh request leaves ----

  // Journals a refresh_guard over the active pair; touches no binding file.
  // Fails with PrepareMutation's sentinel when a transaction is pending;
  // only a failed journal write carries ErrRefreshRecoveryPending.
  base::Error ArmRefreshGuard();
  // Removes an armed guard: the request certainly never left the host.
  // Every failure carries ErrRefreshRecoveryPending.
  base::Error DisarmRefreshGuard();
  // Replaces the guarded pair with `cfg` (the refreshed binding). Once the
  // refreshed pair is journaled it only rolls forward. Every failure carries
  // ErrRefreshRecoveryPending.
  base::Error SaveRefreshed(Config* cfg);

  // ---- Unlink: arm before the revocation request leaves ----

  // Prepares the unlinked state and journals an unlink_intent over the
  // active pair, which must belong to `cfg`. An error that matches
  // ErrUnlinkOutcomePending means the intent may be durable; any other means
  // no intent is armed.
  base::Error ArmUnlinkIntent(const Config* cfg);
  // Removes the intent (the request certainly never left the host) while the
  // active pair is still the one it recorded. Failures carry
  // ErrUnlinkOutcomePending.
  base::Error DisarmUnlinkIntent(const Config* cfg);
  // The cloud confirmed the revocation: forgets the binding (state.json
  // becomes the unlinked state; credentials and leftovers go), with or
  // without an armed intent. ErrConfirmedUnlinkRecoveryPending means the
  // confirmation is journaled and start-up recovery finishes the clearing.
  base::Error Clear();

  // ---- Relink: a new binding replaces the active one ----

  // Checks that a relink of `active` may start and clears leftover relink
  // candidates. supersedesRefreshGuard is true over an armed refresh guard.
  PrepareRelinkResult PrepareRelink(const Config* active);
  // Stages `next`: as an ordinary staging with no journal, or beside an
  // armed refresh guard or unlink intent as the pair that will supersede it.
  base::Error SaveRelinkStaging(const Config* active, Config* next);
  // Drops what SaveRelinkStaging staged; an armed guard stays armed.
  base::Error DiscardRelinkStaging(const Config* active);
  // Makes the staged binding active. On an error matching
  // ErrPromotionOutcomeUnknown or ErrRelinkRecoveryPending the new binding
  // may be active; on any other nothing was promoted.
  base::Error PromoteRelink(const Config* active);

  // ---- Paths ----
  std::string dir() const;
  std::string statePath() const;
  std::string credentialsPath() const;
  std::string journalPath() const;
  std::string relinkStatePath() const;
  std::string relinkCredPath() const;

  // ---- Test-only entry points to the steps below ----
  // Production code never calls a TEST_ name; the store's tests reach its
  // journal and its single steps through them.
  base::Error TEST_commit(Config* cfg, const std::string& statePath, const std::string& credPath) {
    return commit(cfg, statePath, credPath);
  }
  base::Result<linuxTransaction> TEST_readJournal() const { return readJournal(); }
  base::Error TEST_writeJournal(linuxTransaction& tx) { return writeJournal(tx); }
  base::Error TEST_writeNewJournal(linuxTransaction& tx) { return writeNewJournal(tx); }
  base::Error TEST_removeJournal() { return removeJournal(); }
  bool TEST_hasPendingUnlinkJournal() const { return hasPendingUnlinkJournal(); }
  bool TEST_hasSupersedableRefreshGuard() const { return hasSupersedableRefreshGuard(); }
  base::Result<std::string> TEST_stateGeneration(const std::string& statePath) const {
    return stateGeneration(statePath);
  }
  base::Error TEST_finishBindingTransaction(const linuxTransaction& tx) {
    return finishBindingTransaction(tx);
  }
  base::Error TEST_syncDir() const { return syncDir(); }
  base::Error TEST_prepareRefreshSupersession() { return prepareRefreshSupersession(); }

 private:
  // ---- The store's own transaction steps ----

  // Validates `cfg` and writes the encrypted envelope, then the state file,
  // under a new credential generation.
  base::Error commit(Config* cfg, const std::string& statePath, const std::string& credPath);
  base::Result<StagedPair> stagedCandidate() const;
  base::Result<StagedPair> stagedCandidateAt(const std::string& statePath,
                                             const std::string& credPath) const;
  base::Error promotePreparedTransaction(linuxTransaction tx, bool withRollback);

  base::Result<linuxTransaction> readJournal() const;
  base::Error writeJournal(linuxTransaction& tx);
  base::Error writeNewJournal(linuxTransaction& tx);
  base::Error removeJournal();
  bool hasPendingUnlinkJournal() const;
  bool hasSupersedableRefreshGuard() const;
  base::Result<std::string> stateGeneration(const std::string& statePath) const;

  // RecoverPendingTransaction but for its last directory flush, which is
  // left to the caller when `*flush` comes back true.
  base::Error recover(bool* flush);
  // DiscardStaging likewise.
  base::Error removeStaging(bool* flush);
  base::Error recoverBinding(linuxTransaction tx);
  base::Error finishBindingTransaction(const linuxTransaction& tx);

  base::Error syncDir() const;

  // Refresh guard.
  // The journal, which must be a valid guard still in its armed phase.
  base::Result<linuxTransaction> readArmedGuard() const;
  base::Error prepareRefreshSupersession();
  base::Error recoverRefresh(linuxTransaction tx);

  // Unlink.
  base::Error confirmUnlinkIntent(linuxTransaction tx);
  // recoverUnlink, retried once; a second failure is reported as pending
  // while the confirmed journal is still on disk.
  base::Error finishConfirmedUnlink(const linuxTransaction& tx);
  base::Error recoverUnlink(linuxTransaction tx);
  base::Error markConfirmedUnlinkPending(const std::string& transactionID, base::Error err);
  base::Error removeBindingRemnants();

  // Relink.
  base::Result<ActiveRelinkState> activeRelinkState(const Config* active) const;
  base::Error validateRelinkGuard(const Config* active, const linuxTransaction& tx) const;
  base::Error removeRelinkCandidates();

  // Supersession of a guard by a relink; it only ever rolls forward.
  base::Error promoteRelinkSupersession(linuxTransaction tx);
  base::Error promotePreparedSupersession(linuxTransaction tx);
  base::Error recoverSupersession(linuxTransaction tx);
  base::Error finishSupersession(const linuxTransaction& tx);

  // The failure rule of a prepared promotion: roll back (binding_replace)
  // or leave the journal for recovery (refresh).
  base::Error failPreparedTransaction(linuxTransaction& tx, base::Error e, bool withRollback);
  void clearStagedMarkers();

  base::Env* const env_;
  std::string Dir;
  DirLock lock_;
  std::string stagedGeneration;
  std::string stagedStateSHA256;
  std::string stagedCredentialSHA256;
  // The guard a staged relink pair supersedes; none for an ordinary staging.
  std::optional<JournalKind> stagedRelinkSupersedes;
  std::string stagedRelinkTransaction;
};

// The state.json of a computer without a binding, stamped now.
base::Result<std::string> marshalUnlinkedState();

}  // namespace quillmere::config
