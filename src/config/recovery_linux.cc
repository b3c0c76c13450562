// Start-up recovery and the file steps that every recovery shares.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/env.h"
#include "base/os_error.h"
#include "base/text.h"
#include "config/durable.h"
#include "config/file_ops.h"
#include "config/store_linux.h"

namespace quillmere::config {

// Removes a path and treats a path that is already gone as success, so cleanup can be run again
// after an interrupted attempt. Any other failure is reported with only the base name of the path.
base::Error removePath(base::Env& env, const std::string& path) {
  base::Error err = env.RemoveFile(path);
  if (err.ok() || base::IsNotExist(err)) return {};
  return base::Errorf("config: remover {}: {}", baseName(path), err);
}

// Returns whether anything was moved: a missing source gives false, not an error. lstat is used,
// so a symlink at `from` counts as present and the link itself is renamed.
base::Result<bool> renameIfExists(base::Env& env, const std::string& from, const std::string& to) {
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return base::SysError("lstat", from, errno);
  }
  if (base::Error err = env.RenameFile(from, to)) return err;
  return true;
}

// Succeeds only when nothing at all is at `path`. lstat is used, so even a dangling symlink counts
// as an existing entry and is refused as a generation mismatch.
base::Error refuseExisting(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::SysError("lstat", path, errno);
  }
  return base::Errorf("config: backup transacional inesperado {}: {}", baseName(path),
                      ErrGenerationMismatch);
}

// The credential file is hashed only when the state file already matches. A failure to hash either
// file comes back as an error, never as false.
base::Result<bool> pairMatches(const std::string& statePath, const std::string& stateHash,
                               const std::string& credentialPath,
                               const std::string& credentialHash) {
  auto s = fileSHA256(statePath);
  if (!s.ok()) return s.error();
  if (*s != stateHash) return false;
  auto c = fileSHA256(credentialPath);
  if (!c.ok()) return c.error();
  return *c == credentialHash;
}

// An empty expected digest means the target must not exist, so it is removed. Otherwise a target
// that already matches is kept as is. Failing that, the first candidate with the right hash is
// renamed over the target. If no candidate matches, nothing changes and a generation mismatch is
// returned.
base::Error placeExpected(base::Env& env, const std::string& target, const std::string& expected,
                          const std::vector<std::string>& candidates) {
  if (expected.empty()) return removePath(env, target);
  auto have = fileSHA256(target);
  if (!have.ok()) return have.error();
  if (*have == expected) return {};
  for (const std::string& candidate : candidates) {
    if (candidate == target) continue;
    auto h = fileSHA256(candidate);
    if (!h.ok()) return h.error();
    if (*h != expected) continue;
    if (base::Error err = removePath(env, target)) return err;
    if (base::Error err = env.RenameFile(candidate, target)) {
      return base::Errorf("config: restaurar {}: {}", baseName(target), err);
    }
    return {};
  }
  return base::Errorf("config: nenhum candidato integro para {}: {}", baseName(target),
                      ErrGenerationMismatch);
}

// The directory is synced only when recover reports that it changed entries (flush). An error from
// recover skips the sync.
base::Error LinuxStore::RecoverPendingTransaction() {
  bool flush = false;
  if (base::Error err = recover(&flush)) return err;
  return flush ? syncDir() : base::Error();
}

// Load runs even when recovery fails, and both results are returned together in StartUp.
StartUp LinuxStore::RecoverAndLoad() {
  StartUp out;
  bool flush = false;
  out.recovery = recover(&flush);
  if (out.recovery || !flush) {
    out.loaded = Load();
    return out;
  }
  // Load reads the files and waits for their decryption; the flush only
  // makes the directory as it already reads durable. Neither needs the
  // other, and neither result is given out before both have ended.
  std::thread flusher;
  try {
    flusher = std::thread([this, &out] { out.recovery = syncDir(); });
  } catch (const std::system_error&) {
    out.recovery = syncDir();  // no thread to spare: one after the other
  }
  out.loaded = Load();
  // The lambda writes into `out` by reference, so the thread must be joined before `out` is
  // returned. Destroying a joinable std::thread would also terminate the process.
  if (flusher.joinable()) flusher.join();
  return out;
}

// When no journal exists, only staging is dropped. Any other read failure is returned unchanged.
base::Error LinuxStore::recover(bool* flush) {
  *flush = false;
  auto tx = readJournal();
  if (!tx.ok()) {
    if (base::IsNotExist(tx.error())) return removeStaging(flush);
    return tx.error();
  }
  if (base::Error v = validateTransaction(*tx)) {
    // A corrupt journal still blocks what its kind blocks: an unlink stays
    // frozen, a refresh or a supersession stays pending, with the sentinel
    // the run-time gate gives for the same journal.
    switch (tx->Kind) {
      case JournalKind::kUnlinkConfirmed:
        return base::Join({v, ErrConfirmedUnlinkRecoveryPending});
      case JournalKind::kBindingSupersession:
        return base::Join({v, ErrRelinkRecoveryPending});
      case JournalKind::kUnlinkIntent:
        return base::Join({v, ErrUnlinkOutcomePending});
      case JournalKind::kRefreshGuard:
        return base::Join({v, ErrRefreshRecoveryPending});
      case JournalKind::kBindingReplace:
      case JournalKind::kUnrecognized:
        break;
    }
    return base::Join({v, ErrGenerationMismatch});
  }
  switch (tx->Kind) {
    case JournalKind::kBindingReplace:
      return recoverBinding(*tx);
    case JournalKind::kRefreshGuard:
      return recoverRefresh(*tx);
    case JournalKind::kUnlinkIntent:
      // An unlink intent is never settled at start-up. It stays pending until its outcome is
      // known.
      return ErrUnlinkOutcomePending;
    case JournalKind::kUnlinkConfirmed:
      if (base::Error err = recoverUnlink(*tx)) {
        // Keeps the sentinel on the error, so callers still see the confirmed unlink as frozen.
        return joinSentinel(err, ErrConfirmedUnlinkRecoveryPending);
      }
      return {};
    case JournalKind::kBindingSupersession:
      return recoverSupersession(*tx);
    case JournalKind::kUnrecognized:
      break;
  }
  return base::Error::New("config: transacao desconhecida");
}

base::Error LinuxStore::recoverBinding(linuxTransaction tx) {
  if (base::Error v = validateTransaction(tx)) return base::Join({v, ErrGenerationMismatch});
  const std::string state = statePath(), cred = credentialsPath();
  // `live` tells whether both next files are already in place. Only the kPrepared phase consults
  // it.
  auto live = pairMatches(state, tx.NextStateSHA256, cred, tx.NextCredentialSHA256);
  if (!live.ok()) return live.error();
  bool forward = false;
  switch (tx.Phase) {
    case JournalPhase::kCommitted:
      forward = true;
      break;
    case JournalPhase::kRollbackRequired:
      forward = false;
      break;
    // A prepared swap rolls forward only when the whole next pair is already live. A half-placed
    // pair rolls back.
    case JournalPhase::kPrepared:
      forward = *live;
      break;
    case JournalPhase::kCloudRequestMayHaveCommitted:
    case JournalPhase::kUnrecognized:
      return base::Error::New(
          fmt::format("config: fase desconhecida {}", base::Quote(tx.phaseText())));
  }
  if (forward) {
    if (base::Error err = placeExpected(*env_, state, tx.NextStateSHA256, {state + ".new"}))
      return err;
    if (base::Error err = placeExpected(*env_, cred, tx.NextCredentialSHA256, {cred + ".new"}))
      return err;
    // Committed is journaled only after both files are in place. A crash before this point resumes
    // forward, because placeExpected keeps files that already match.
    tx.Phase = JournalPhase::kCommitted;
    if (base::Error err = writeJournal(tx)) return err;
  } else {
    // The rollback decision is journaled before any file is touched. A restart then keeps rolling
    // back without judging a half-restored pair again.
    tx.Phase = JournalPhase::kRollbackRequired;
    if (base::Error err = writeJournal(tx)) return err;
    if (base::Error err = placeExpected(*env_, state, tx.PreviousStateSHA256, {state + ".prev"})) {
      return err;
    }
    if (base::Error err =
            placeExpected(*env_, cred, tx.PreviousCredentialSHA256, {cred + ".prev"})) {
      return err;
    }
  }
  return finishBindingTransaction(tx);
}

// First checks that the disk holds the pair the phase chose. The directory is synced before the
// backups are deleted, and again before the journal is dropped, so the journal outlives its
// leftovers. A failure of the final sync is not reported.
base::Error LinuxStore::finishBindingTransaction(const linuxTransaction& tx) {
  bool committed = tx.Phase == JournalPhase::kCommitted;
  const std::string& stateHash = committed ? tx.NextStateSHA256 : tx.PreviousStateSHA256;
  const std::string& credHash = committed ? tx.NextCredentialSHA256 : tx.PreviousCredentialSHA256;
  const std::string state = statePath(), cred = credentialsPath();
  auto matches = pairMatches(state, stateHash, cred, credHash);
  if (!matches.ok()) return matches.error();
  if (!*matches) {
    return base::Errorf("config: par escolhido nao coincide com o journal: {}",
                        ErrGenerationMismatch);
  }
  if (base::Error err = syncDir()) return err;
  for (const std::string& leftover :
       {state + ".new", cred + ".new", state + ".prev", cred + ".prev"}) {
    if (base::Error err = removePath(*env_, leftover)) return err;
  }
  if (base::Error err = syncDir()) return err;
  if (base::Error err = removeJournal()) return err;
  (void)syncDir();
  return {};
}

}  // namespace quillmere::config
