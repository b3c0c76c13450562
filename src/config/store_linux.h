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

#include "base/error.h"
#include "base/result.h"
#include "config/journal.h"
#include "config/model.h"
#include "config/records.h"

namespace quillmere::config {

inline constexpr char kDefaultStoreDir[] = "/var/lib/quillmere";

struct LoadResult {
  // Absent only on failures that are not about the stored binding itself.
  std::optional<Config> config;
  // True only when neither binding file exists.
  bool noLocalState = false;
  base::Error err;
};

struct StagedPair {
  std::string generation;
  std::string stateSHA256;
  std::string credentialSHA256;
};

class LinuxStore {
 public:
  // `dir` empty means kDefaultStoreDir.
  explicit LinuxStore(std::string dir = {});

  // ---- Interface of the link manager and the daemon ----

  // The stored binding. Never changes a file. A binding that breaks a rule
  // comes back with BindingInvalid set and an error matching
  // ErrCredentialInvalid or ErrGenerationMismatch.
  LoadResult Load() const;

  // Finishes or classifies an interrupted transaction; with no journal,
  // removes staged files that no transaction owns.
  base::Error RecoverPendingTransaction();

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

  // ---- Paths ----
  std::string dir() const;
  std::string statePath() const;
  std::string credentialsPath() const;
  std::string journalPath() const;
  std::string relinkStatePath() const;
  std::string relinkCredPath() const;

  // ---- The store's own transaction steps (also reached by its tests) ----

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

  base::Error recoverBinding(linuxTransaction tx);
  base::Error finishBindingTransaction(const linuxTransaction& tx);

  base::Error syncDir() const;

 private:
  // Recoveries and steps of the later transaction kinds (refresh guard,
  // unlink, supersession). Until they exist they report the kind's pending
  // sentinel and change nothing.
  base::Error recoverRefresh(const linuxTransaction& tx);
  base::Error recoverConfirmedUnlink(const linuxTransaction& tx);
  base::Error recoverSupersession(const linuxTransaction& tx);
  base::Error prepareRefreshSupersession();
  base::Error promoteRelinkSupersession(const linuxTransaction& tx);

  // The failure rule of a prepared promotion: roll back (binding_replace)
  // or leave the journal for recovery (refresh).
  base::Error failPreparedTransaction(linuxTransaction& tx, base::Error e, bool withRollback);
  void clearStagedMarkers();

  std::string Dir;
  std::string stagedGeneration;
  std::string stagedStateSHA256;
  std::string stagedCredentialSHA256;
  std::string stagedRelinkSupersedes;
  std::string stagedRelinkTransaction;
};

}  // namespace quillmere::config
