// Changes of the binding at run time: the refresh guard and the refreshed
// credentials from the transport side, the diagnostics consent from the
// administrator, and reconnecting after an abandoned change.
#include <chrono>

#include "linkmgr/binding.h"
#include "linkmgr/linkmgr.h"

namespace quillmere::linkmgr {

namespace {

// The administrator's consent waits for a refresh less than other changes
// do: the command-line tool gives the whole request 5 s.
constexpr auto kConsentRefreshWait = std::chrono::seconds(3);

}  // namespace

base::Error Manager::refreshEntryLocked(const config::Config& believed) const {
  if (unlinkHoldsBindingLocked()) return ErrSessionActive;
  if (frozenLocked()) return ErrLocalRecoveryPending;
  if (!sameBinding(cfg, believed)) return ErrBindingChanged;
  return {};
}

base::Error Manager::setGuardLocked(const config::Config& believed, bool armed) {
  if (base::Error err = refreshEntryLocked(believed)) return err;
  if (cfg.RefreshGuardArmed == armed) return {};
  config::Config next = cfg;
  next.RefreshGuardArmed = armed;
  if (base::Error err =
          storeErrorLocked(armed ? store->ArmRefreshGuard() : store->DisarmRefreshGuard())) {
    return err;
  }
  cfg = next;
  return {};
}

base::Error Manager::setRelinkGuard(const config::Config& believed, bool armed) {
  base::MutexLock lock(mu);
  return setGuardLocked(believed, armed);
}

void Manager::endRefreshLocked() {
  if (!refreshInFlight) return;
  refreshInFlight = false;
  refreshEnded.NotifyAll();
}

base::Error Manager::awaitRefreshLocked(const base::Context& ctx,
                                        std::chrono::steady_clock::duration limit) {
  if (!refreshInFlight) return {};
  auto until = base::Clock::now() + limit;
  if (auto deadline = ctx.Deadline(); deadline && *deadline < until) until = *deadline;
  // A cancellation wakes the wait too. Its callback does not take `mu`
  // (whoever cancels may hold a lock taken after it); should its wake-up
  // slip in just before the wait begins, the refresh's end or the limit
  // still ends the wait.
  base::Registration cancelled = ctx.OnDone([this] { refreshEnded.NotifyAll(); });
  while (refreshInFlight) {
    if (ctx.Done()) return ctx.Err();
    if (!refreshEnded.WaitUntil(mu, until) && refreshInFlight) {
      return ctx.Done() ? ctx.Err() : ErrRefreshInProgress;
    }
  }
  return {};
}

base::Error Manager::ArmRefreshGuard(const config::Config& believed) {
  base::MutexLock lock(mu);
  // A relink has stopped the binding it is about to replace.
  if (relinkHoldsBindingLocked()) return ErrSessionActive;
  if (base::Error err = setGuardLocked(believed, true)) return err;
  refreshInFlight = true;
  return {};
}

base::Error Manager::DisarmRefreshGuard(const config::Config& believed) {
  base::MutexLock lock(mu);
  endRefreshLocked();
  return setGuardLocked(believed, false);
}

base::Error Manager::PersistRuntimeConfig(const config::Config& previous,
                                          const config::Config& next) {
  base::MutexLock lock(mu);
  endRefreshLocked();
  if (base::Error err = refreshEntryLocked(previous)) return err;
  // Consent and a pending revocation may have changed while the refresh
  // was in flight; the current binding's win.
  config::Config refreshed = next;
  refreshed.DiagnosticsUploadEnabled = cfg.DiagnosticsUploadEnabled;
  refreshed.DiagnosticsConsentSource = cfg.DiagnosticsConsentSource;
  refreshed.DiagnosticsConsentAt = cfg.DiagnosticsConsentAt;
  refreshed.PendingRevoke = cfg.PendingRevoke;
  refreshed.RefreshGuardArmed = false;
  base::Error err = cfg.RefreshGuardArmed ? storeErrorLocked(store->SaveRefreshed(refreshed))
                                          : saveLocked(refreshed);
  if (err) return err;
  cfg = refreshed;
  return {};
}

base::Error Manager::SetDiagnosticsConsent(bool enabled, const std::string& source) {
  return reportFailure("Falha ao gravar o consentimento de diagnostico",
                       setDiagnosticsConsent(enabled, source));
}

base::Error Manager::setDiagnosticsConsent(bool enabled, const std::string& source) {
  base::MutexLock lock(mu);
  if (base::Error err = awaitRefreshLocked(base::Context::Background(), kConsentRefreshWait)) {
    return err;
  }
  // A relink holds the refresh guard, which would make the store refuse the
  // write as an interrupted transaction; the relinked binding starts without
  // consent anyway.
  if (unlinkRunningLocked() || relinkHoldsBindingLocked()) return ErrSessionActive;
  // The gate first: it may finish a confirmed unlink and so change `cfg`.
  if (base::Error err = prepareMutationLocked()) return err;
  config::Config updated = cfg;
  config::ApplyDiagnosticsConsent(updated, enabled, source, std::chrono::system_clock::now());
  if (base::Error err = storeErrorLocked(store->SaveMetadata(updated))) return err;
  cfg = updated;
  return {};
}

// Both reconnects end a relink's hold on the old binding: the relink gave
// it back, and its session may refresh at once.
bool Manager::reconnectCurrentIfTrusted() {
  bool trusted;
  {
    base::MutexLock lock(mu);
    releaseRelinkHoldLocked();
    trusted = bindingTrustedLocked();
  }
  if (trusted) connectTransport();
  return trusted;
}

bool Manager::reconnectSnapshotIfTrusted(const config::Config& snapshot) {
  bool trusted;
  {
    base::MutexLock lock(mu);
    releaseRelinkHoldLocked();
    trusted = bindingTrustedLocked() && sameBinding(cfg, snapshot);
  }
  if (trusted) connectTransport();
  return trusted;
}

}  // namespace quillmere::linkmgr
