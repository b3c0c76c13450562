// LinuxStore: paths, Load, SaveMetadata, DiscardStaging and the journal file.
#include "config/store_linux.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include "base/context.h"
#include "base/env.h"
#include "base/os_error.h"
#include "base/time.h"
#include "config/durable.h"
#include "config/file_ops.h"

namespace quillmere::config {
namespace {

// Whether `path` exists; errors other than a missing file come back.
base::Result<bool> pathExists(const std::string& path) {
  // lstat does not follow symlinks, so a dangling symlink at `path` counts as existing; only
  // ENOENT maps to false, and any other errno (EACCES, ENOTDIR, …) becomes an error carrying the
  // path.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::SysError("lstat", path, errno);
}

// Uses the wall clock, so stamps follow any change of system time.
std::string nowRFC3339() { return base::FormatRFC3339(std::chrono::system_clock::now()); }

}  // namespace

LinuxStore::LinuxStore(base::Env* env, std::string dir) : env_(env), Dir(std::move(dir)) {}

// Every path below derives from dir(), so an empty Dir yields "/var/lib/quillmere/state.json",
// "/var/lib/quillmere/transaction.json" and so on.
std::string LinuxStore::dir() const { return Dir.empty() ? std::string(kDefaultStoreDir) : Dir; }
std::string LinuxStore::statePath() const { return dir() + "/state.json"; }
std::string LinuxStore::credentialsPath() const { return dir() + "/credentials.cred"; }
std::string LinuxStore::journalPath() const { return dir() + "/transaction.json"; }
// The relink candidates sit beside the active pair, e.g. "state.json.relink.new".
std::string LinuxStore::relinkStatePath() const { return statePath() + ".relink.new"; }
std::string LinuxStore::relinkCredPath() const { return credentialsPath() + ".relink.new"; }

base::Error LinuxStore::Open() {
  // On failure lock_ is left as it was; on success the lock lives as long as the store, or until
  // lock_ is replaced.
  auto lock = lockStoreDir(*env_, dir());
  if (!lock.ok()) return lock.error();
  lock_ = std::move(*lock);
  return {};
}

base::Error LinuxStore::syncDir() const { return env_->SyncDir(dir()); }

// Resets only the in-memory record of the staged pair; no file is touched.
void LinuxStore::clearStagedMarkers() {
  stagedGeneration.clear();
  stagedStateSHA256.clear();
  stagedCredentialSHA256.clear();
  stagedRelinkSupersedes.reset();
  stagedRelinkTransaction.clear();
}

LoadResult LinuxStore::Load() const {
  LoadResult out;
  auto stateBytes = readPersistenceFile(statePath());
  if (!stateBytes.ok()) {
    // Any read failure other than a missing file leaves `config` absent, since nothing about the
    // binding itself is known.
    if (!base::IsNotExist(stateBytes.error())) {
      out.err = base::Errorf("config: ler state.json: {}", stateBytes.error());
      return out;
    }
    auto credExists = pathExists(credentialsPath());
    if (!credExists.ok()) {
      out.err = base::Errorf("config: verificar credentials.cred: {}", credExists.error());
      return out;
    }
    out.config = Config{};
    // A credential with no state.json is an orphan: an empty Config marked invalid plus
    // ErrGenerationMismatch. With neither file present, the result is an empty Config,
    // noLocalState and no error.
    if (*credExists) {
      out.config->BindingInvalid = true;
      out.err = ErrGenerationMismatch;
    } else {
      out.noLocalState = true;
    }
    return out;
  }

  linuxStateFile state;
  // An undecodable state still yields a Config, so the caller sees BindingInvalid rather than an
  // absent config.
  if (base::Error err = decodeStateFile(*stateBytes, state)) {
    out.config = Config{};
    out.config->BindingInvalid = true;
    out.err =
        base::Join({ErrCredentialInvalid, base::Errorf("config: state.json invalido: {}", err)});
    return out;
  }

  out.config = Config{};
  Config& cfg = *out.config;
  cfg.ApiBase = state.ApiBase;
  cfg.EndpointID = state.EndpointID;
  cfg.ThingName = state.ThingName;
  cfg.IotEndpoint = state.IotEndpoint;
  cfg.DiagnosticsUploadEnabled = state.Diagnostics.Enabled;
  cfg.DiagnosticsConsentSource = state.Diagnostics.Source;
  cfg.DiagnosticsConsentAt = state.Diagnostics.UpdatedAt;
  cfg.RefreshGuardArmed = state.RefreshGuardArmed;
  cfg.BindingInvalid = state.BindingState == base::LinkState::kInvalid;
  // Both journal checks run before validateState, so these flags are set even when the state turns
  // out invalid. A journal that cannot be read or parsed counts as none.
  if (hasPendingUnlinkJournal()) {
    cfg.UnlinkIntentArmed = true;
    cfg.BindingInvalid = true;
  }
  if (hasSupersedableRefreshGuard()) {
    cfg.RefreshGuardArmed = true;
    cfg.BindingInvalid = true;
  }
  if (base::Error err = validateState(state)) {
    cfg.BindingInvalid = true;
    out.err = base::Join({ErrCredentialInvalid, err});
    return out;
  }

  // An empty generation means the state claims no credential. A credential file present anyway is
  // a mismatch; otherwise the state-only config is returned with no error.
  if (state.CredentialGeneration.empty()) {
    auto credExists = pathExists(credentialsPath());
    if (!credExists.ok()) {
      // An I/O failure drops the config already filled in, following the rule that an absent
      // config means a failure not about the binding.
      out.config.reset();
      out.err = base::Errorf("config: verificar credentials.cred: {}", credExists.error());
      return out;
    }
    if (*credExists) {
      cfg.BindingInvalid = true;
      out.err = ErrGenerationMismatch;
    }
    return out;
  }

  auto cipher = readPersistenceFile(credentialsPath());
  if (!cipher.ok()) {
    if (base::IsNotExist(cipher.error())) {
      cfg.BindingInvalid = true;
      out.err = ErrGenerationMismatch;
      return out;
    }
    out.config.reset();
    out.err = base::Errorf("config: ler credentials.cred: {}", cipher.error());
    return out;
  }
  // An empty ciphertext is rejected before Decrypt is called.
  if (cipher->empty()) {
    cfg.BindingInvalid = true;
    out.err = base::Join(
        {ErrCredentialInvalid, base::Error::New("config: tamanho de credentials.cred invalido")});
    return out;
  }

  // A background context: the caller cannot cancel the decryption.
  auto plain = env_->Decrypt(base::Context::Background(), *cipher);
  if (!plain.ok()) {
    cfg.BindingInvalid = true;
    out.err = base::Join({ErrCredentialInvalid,
                          base::Errorf("config: decrypt do envelope falhou: {}", plain.error())});
    return out;
  }
  linuxCredentialEnvelope env;
  if (base::Error err = decodeEnvelope(plain->view(), env)) {
    cfg.BindingInvalid = true;
    out.err =
        base::Join({ErrCredentialInvalid, base::Errorf("config: envelope invalido: {}", err)});
    return out;
  }
  // The envelope is checked against the state just read, after decoding succeeded.
  if (base::Error err = validateEnvelope(env, state)) {
    cfg.BindingInvalid = true;
    out.err = base::Join({ErrCredentialInvalid, err});
    return out;
  }
  // Secrets are moved into the config only after every check has passed, so no invalid result
  // carries tokens.
  cfg.IotToken = std::move(env.IotToken);
  cfg.CommandSigningKey = std::move(env.CommandSigningKey);
  cfg.UninstallToken = std::move(env.UninstallToken);
  cfg.IotTokenExpiresAt = env.IotTokenExpiresAt;
  cfg.PendingRevoke = std::move(env.PendingRevoke);
  return out;
}

base::Error LinuxStore::SaveMetadata(const Config* cfg) {
  if (cfg == nullptr) return base::Error::New("config: cfg nil");
  if (base::Error err =
          validateDiagnostics(cfg->DiagnosticsUploadEnabled, cfg->DiagnosticsConsentSource,
                              cfg->DiagnosticsConsentAt)) {
    return err;
  }
  // Only the journal's presence is checked, not its contents. Any pending transaction blocks the
  // rewrite, because state.json may be mid-promotion.
  auto journal = pathExists(journalPath());
  if (!journal.ok()) return base::Errorf("config: verificar transaction.json: {}", journal.error());
  if (*journal) return ErrPromotionRecoveryPending;

  std::optional<linuxStateFile> state;
  auto bytes = readPersistenceFile(statePath());
  // A missing state.json is allowed here; the branch below creates one.
  if (bytes.ok()) {
    state.emplace();
    if (base::Error err = decodeStateFile(*bytes, *state)) {
      return base::Errorf("config: parse state.json: {}", err);
    }
  } else if (!base::IsNotExist(bytes.error())) {
    return base::Errorf("config: ler state.json: {}", bytes.error());
  }
  auto cred = pathExists(credentialsPath());
  if (!cred.ok()) return base::Errorf("config: verificar credentials.cred: {}", cred.error());

  // With no state, a credential alone is an orphan and is refused. Otherwise a fresh unlinked
  // state with schema "1" is written.
  if (!state) {
    if (*cred) return base::Errorf("config: credencial orfa sem state: {}", ErrGenerationMismatch);
    state.emplace();
    state->SchemaVersion = "1";
    state->BindingState = base::LinkState::kUnlinked;
  } else {
    // Coherence rule: an empty generation must go with no credential, and a non-empty one with a
    // credential. Generation "" with no cred gives true==false, which passes; generation "g" with
    // no cred gives false==false, which is refused.
    if (state->CredentialGeneration.empty() == *cred) {
      return base::Errorf("config: presenca de state/credential incoerente: {}",
                          ErrGenerationMismatch);
    }
    if (base::Error err = validateState(*state)) return err;
  }
  // Only the diagnostics consent and UpdatedAt change; every other field is written back as read.
  state->Diagnostics = {cfg->DiagnosticsUploadEnabled, cfg->DiagnosticsConsentSource,
                        cfg->DiagnosticsConsentAt};
  state->UpdatedAt = nowRFC3339();
  if (base::Error err = env_->WriteFileAtomic(statePath(), encodeStateFile(*state), 0600))
    return err;
  // The directory sync makes the atomic replacement durable before success is reported.
  return syncDir();
}

base::Error LinuxStore::DiscardStaging() {
  bool flush = false;
  if (base::Error err = removeStaging(&flush)) return err;
  // The flush is skipped when removeStaging removed nothing, for example when the directory is
  // missing.
  return flush ? syncDir() : base::Error();
}

base::Error LinuxStore::removeStaging(bool* flush) {
  *flush = false;
  auto journal = pathExists(journalPath());
  if (!journal.ok()) {
    return base::Errorf("config: verificar transaction.json antes de limpar staging: {}",
                        journal.error());
  }
  // With a journal present, staged files may belong to a transaction that recovery still needs, so
  // nothing is removed.
  if (*journal) return ErrPromotionRecoveryPending;

  const std::string d = dir();
  std::vector<std::string> victims = {statePath() + ".new", credentialsPath() + ".new",
                                      relinkStatePath(), relinkCredPath()};
  DIR* listing = ::opendir(d.c_str());
  if (listing == nullptr) {
    // A missing directory has nothing to remove: the markers are cleared and no flush is
    // requested.
    if (errno == ENOENT) {
      clearStagedMarkers();
      return {};
    }
    return base::Errorf("config: listar diretorio para limpar staging: {}",
                        base::SysError("open", d, errno));
  }
  // readdir returns nullptr both at the end and on error, so errno is zeroed first and read
  // afterwards to tell them apart.
  errno = 0;
  while (dirent* e = ::readdir(listing)) {
    std::string_view name = e->d_name;
    // The length check keeps a name shorter than prefix plus suffix from matching with the two
    // overlapping.
    if (name.size() >= kTempPrefix.size() + kTempSuffix.size() && name.starts_with(kTempPrefix) &&
        name.ends_with(kTempSuffix)) {
      victims.push_back(d + "/" + std::string(name));
    }
  }
  // errno is captured before closedir can overwrite it.
  int listErr = errno;
  ::closedir(listing);
  if (listErr != 0) {
    return base::Errorf("config: listar diretorio para limpar staging: {}",
                        base::SysError("readdir", d, listErr));
  }
  std::vector<base::Error> failures;
  // Every victim is attempted even after one fails, and all failures are joined into one error.
  for (const std::string& v : victims) failures.push_back(removePath(*env_, v));
  if (base::Error err = base::Join(std::move(failures))) return err;
  // Markers are cleared and a flush requested only when every removal succeeded.
  clearStagedMarkers();
  *flush = true;
  return {};
}

// ---- journal file ----

base::Result<linuxTransaction> LinuxStore::readJournal() const {
  auto bytes = readPersistenceFile(journalPath());
  if (!bytes.ok()) return bytes.error();
  linuxTransaction tx;
  if (base::Error err = decodeTransaction(*bytes, tx)) {
    return base::Errorf("config: parse transaction.json: {}", err);
  }
  // Normalized after decoding, so every reader sees the same form that writeJournal stores.
  normalize(tx);
  return tx;
}

base::Error LinuxStore::writeJournal(linuxTransaction& tx) {
  normalize(tx);
  // An empty ID gets a fresh random one, which is written back into the caller's `tx`.
  if (tx.TransactionID.empty()) {
    auto id = newRandomID(*env_);
    if (!id.ok()) return id.error();
    tx.TransactionID = *id;
  }
  // A journal owned by another transaction is never overwritten. The same ID may be overwritten,
  // as phases advance, and a missing journal may be created.
  auto existing = readJournal();
  if (existing.ok()) {
    if (existing->TransactionID != tx.TransactionID) {
      return base::Errorf("config: transaction.json pertence a outra operacao: {}",
                          ErrPromotionRecoveryPending);
    }
  } else if (!base::IsNotExist(existing.error())) {
    return existing.error();
  }
  // The atomic write is followed by a directory sync, so the journal is durable before any file it
  // guards moves.
  if (base::Error err = env_->WriteFileAtomic(journalPath(), encodeTransaction(tx), 0600))
    return err;
  return syncDir();
}

base::Error LinuxStore::writeNewJournal(linuxTransaction& tx) {
  auto exists = pathExists(journalPath());
  if (!exists.ok()) return exists.error();
  // Unlike writeJournal, this refuses any existing journal, even one with the same ID.
  if (*exists) return ErrPromotionRecoveryPending;
  return writeJournal(tx);
}

base::Error LinuxStore::removeJournal() { return removePath(*env_, journalPath()); }

bool LinuxStore::hasPendingUnlinkJournal() const {
  auto tx = readJournal();
  // A missing or unparsable journal means no pending unlink.
  if (!tx.ok()) return false;
  switch (tx->Kind) {
    case JournalKind::kUnlinkIntent:
    case JournalKind::kUnlinkConfirmed:
      return true;
    case JournalKind::kBindingSupersession:
      // A relink over an unlink's intent: the revocation stays pending
      // until the supersession has finished.
      if (!tx->SupersedesKind) return false;
      switch (*tx->SupersedesKind) {
        case JournalKind::kUnlinkIntent:
          return true;
        case JournalKind::kBindingReplace:
        case JournalKind::kRefreshGuard:
        case JournalKind::kUnlinkConfirmed:
        case JournalKind::kBindingSupersession:
        case JournalKind::kUnrecognized:
          break;
      }
      return false;
    case JournalKind::kBindingReplace:
    case JournalKind::kRefreshGuard:
    case JournalKind::kUnrecognized:
      break;
  }
  return false;
}

bool LinuxStore::hasSupersedableRefreshGuard() const {
  auto tx = readJournal();
  // validateTransaction's error is truthy on failure, so an invalid journal is never treated as an
  // armed guard.
  if (!tx.ok() || validateTransaction(*tx)) return false;
  return isArmedRefreshGuard(*tx);
}

base::Result<std::string> LinuxStore::stateGeneration(const std::string& path) const {
  auto bytes = readPersistenceFile(path);
  if (!bytes.ok()) return bytes.error();
  linuxStateFile state;
  if (base::Error err = decodeStateFile(*bytes, state)) {
    return base::Errorf("config: parse {}: {}", baseName(path), err);
  }
  // May be empty, for a state that claims no credential.
  return state.CredentialGeneration;
}

}  // namespace quillmere::config
