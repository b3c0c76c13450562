// Changes of the binding at run time: the refresh guard and the refreshed
// credentials from the transport side, the diagnostics consent from the
// administrator, and reconnecting after an abandoned change.
#include <chrono>

#include "linkmgr/binding.h"
#include "linkmgr/linkmgr.h"

namespace quillmere::linkmgr {

base::Error Manager::refreshEntryLocked(const config::Config& believed) const {
  if (unlinkActive && !unlinkReconnect) return ErrSessionActive;
  if (recoveryPending) return ErrLocalRecoveryPending;
  if (!sameBinding(cfg, believed)) return ErrBindingChanged;
  return {};
}

base::Error Manager::ArmRefreshGuard(const config::Config& believed) {
  std::lock_guard lock(mu);
  if (base::Error err = refreshEntryLocked(believed)) return err;
  if (cfg.RefreshGuardArmed) return {};
  config::Config armed = cfg;
  armed.RefreshGuardArmed = true;
  base::Error err = refreshJournalStore ? storeErrorLocked(refreshJournalStore->ArmRefreshGuard())
                                        : saveLocked(armed);
  if (err) return err;
  cfg = armed;
  return {};
}

base::Error Manager::DisarmRefreshGuard(const config::Config& believed) {
  std::lock_guard lock(mu);
  if (base::Error err = refreshEntryLocked(believed)) return err;
  if (!cfg.RefreshGuardArmed) return {};
  config::Config disarmed = cfg;
  disarmed.RefreshGuardArmed = false;
  base::Error err = refreshJournalStore
                        ? storeErrorLocked(refreshJournalStore->DisarmRefreshGuard())
                        : saveLocked(disarmed);
  if (err) return err;
  cfg = disarmed;
  return {};
}

base::Error Manager::PersistRuntimeConfig(const config::Config& previous,
                                          const config::Config& next) {
  std::lock_guard lock(mu);
  if (base::Error err = refreshEntryLocked(previous)) return err;
  // Consent and a pending revocation may have changed while the refresh
  // was in flight; the current binding's win.
  config::Config refreshed = next;
  refreshed.DiagnosticsUploadEnabled = cfg.DiagnosticsUploadEnabled;
  refreshed.DiagnosticsConsentSource = cfg.DiagnosticsConsentSource;
  refreshed.DiagnosticsConsentAt = cfg.DiagnosticsConsentAt;
  refreshed.PendingRevokeEnc.clear();
  refreshed.PendingRevoke = cfg.PendingRevoke;
  refreshed.RefreshGuardArmed = false;
  base::Error err = refreshJournalStore && cfg.RefreshGuardArmed
                        ? storeErrorLocked(refreshJournalStore->SaveRefreshed(refreshed))
                        : saveLocked(refreshed);
  if (err) return err;
  cfg = refreshed;
  return {};
}

base::Error Manager::SetDiagnosticsConsent(bool enabled, const std::string& source) {
  std::lock_guard lock(mu);
  if (unlinkActive) return ErrSessionActive;
  config::Config updated = cfg;
  config::ApplyDiagnosticsConsent(updated, enabled, source, std::chrono::system_clock::now());
  if (base::Error err = prepareMutationLocked()) return err;
  base::Error err = metadataSaver ? storeErrorLocked(metadataSaver->SaveMetadata(updated))
                                  : storeErrorLocked(store->Save(updated));
  if (err) return err;
  cfg = updated;
  return {};
}

bool Manager::reconnectCurrentIfTrusted() {
  bool trusted;
  {
    std::lock_guard lock(mu);
    trusted = bindingTrustedLocked();
  }
  if (trusted && transport) transport->Connect();
  return trusted;
}

bool Manager::reconnectSnapshotIfTrusted(const config::Config& snapshot) {
  bool trusted;
  {
    std::lock_guard lock(mu);
    trusted = bindingTrustedLocked() && sameBinding(cfg, snapshot);
  }
  if (trusted && transport) transport->Connect();
  return trusted;
}

}  // namespace quillmere::linkmgr
