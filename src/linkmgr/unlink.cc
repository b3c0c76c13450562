// Unlink and the retry of a pending revocation. The intent is durable before
// the revocation leaves the host, so a crash or a lost answer can never leave
// a binding that this computer trusts but the cloud has revoked.
#include "base/crypto.h"
#include "linkmgr/binding.h"
#include "linkmgr/linkmgr.h"

namespace quillmere::linkmgr {

namespace {

const base::Error errNoRevoker = base::Error::New("linkmgr: cliente de revogacao ausente");

}  // namespace

void Manager::endUnlink() {
  base::MutexLock lock(mu);
  endUnlinkLocked();
}

void Manager::reconnectAfterUnlink() {
  if (!transport) return endUnlink();
  {
    base::MutexLock lock(mu);
    // The session that Connect starts may refresh its credentials at once.
    unlinkReconnectingLocked();
  }
  connectTransport();
  endUnlink();
}

base::Error Manager::Unlink(const base::Context& ctx) {
  return reportFailure("Falha ao desvincular", unlink(ctx));
}

base::Error Manager::unlink(const base::Context& ctx) {
  config::Config prior;
  bool wasLinked = false;
  bool wasInvalid = false;
  {
    base::MutexLock lock(mu);
    // The refresh may rotate the credentials this unlink revokes; it ends
    // first, and the binding it stores is the one revoked.
    if (base::Error err = awaitRefreshLocked(ctx, kRefreshWait)) return err;
    if (operationRunningLocked()) return ErrSessionActive;
    if (base::Error err = prepareMutationLocked()) return err;
    if (!cfg.HasCredentials()) return ErrNoActiveLink;
    if (cfg.PendingRevoke) return ErrRevokePending;
    // Checked before anything changes: without it the unlink could only
    // end with an intent it can never settle.
    if (!revoker) return errNoRevoker;
    prior = cfg;
    wasLinked = stateLocked() == base::LinkState::kLinked;
    wasInvalid = linkedInvalid;
    beginUnlinkLocked();
  }

  disconnectTransport();

  config::Config intent = prior;
  intent.UnlinkIntentArmed = true;
  intent.BindingInvalid = true;
  intent.UnlinkConfirmed = false;
  {
    base::MutexLock lock(mu);
    if (base::Error err = storeErrorAfterDisconnectLocked(store->ArmUnlinkIntent(intent))) {
      if (base::Is(err, ErrLocalRecoveryPending)) {
        // The intent may be durable: after a restart it would be, so the
        // binding is no longer trusted now either.
        cfg = intent;
        linkedInvalid = true;
        freezeLocked(true);
        endUnlinkLocked();
        return err;
      }
      lock.Unlock();
      if (wasLinked) {
        reconnectAfterUnlink();
      } else {
        endUnlink();
      }
      return err;
    }
    cfg = intent;
    linkedInvalid = true;
  }

  config::RevokeRequest request{prior.EndpointID, prior.ThingName, prior.UninstallToken.Clone(),
                                "unlink", ""};
  base::Error revokeErr = revoke(ctx, request);

  if (revokeErr.ok()) {
    base::MutexLock lock(mu);
    base::Error err = store->Clear();
    if (err && !base::Is(err, config::ErrConfirmedUnlinkRecoveryPending)) {
      err = base::Join({err, config::ErrConfirmedUnlinkRecoveryPending});
    }
    if (base::Error filtered = storeErrorAfterDisconnectLocked(err)) {
      cfg = intent;
      cfg.UnlinkConfirmed = true;
      linkedInvalid = true;
      freezeLocked(true);
      endUnlinkLocked();
      return filtered;
    }
    cfg = config::Config{};
    linkedInvalid = false;
    thawLocked();
    endUnlinkLocked();
    return {};
  }

  if (base::Is(revokeErr, ErrRevokeNotSent)) {
    base::MutexLock lock(mu);
    base::Error err = store->DisarmUnlinkIntent(prior);
    if (err && !base::Is(err, config::ErrUnlinkOutcomePending)) {
      err = base::Join({err, config::ErrUnlinkOutcomePending});
    }
    if (base::Error filtered = storeErrorAfterDisconnectLocked(err)) {
      linkedInvalid = true;
      freezeLocked(true);
      endUnlinkLocked();
      return base::Join({revokeErr, filtered});
    }
    cfg = prior;
    linkedInvalid = wasInvalid;
    thawLocked();
    lock.Unlock();
    if (wasLinked) {
      reconnectAfterUnlink();
    } else {
      endUnlink();
    }
    return revokeErr;
  }

  // The revocation may have landed: only a relink can settle this binding.
  base::MutexLock lock(mu);
  linkedInvalid = true;
  freezeLocked(true);
  endUnlinkLocked();
  return revokeErr;
}

base::Error Manager::RetryPendingRevoke(const base::Context& ctx) {
  return reportFailure("Falha ao reenviar a revogacao pendente", retryPendingRevoke(ctx));
}

base::Error Manager::retryPendingRevoke(const base::Context& ctx) {
  config::RevokeRequest pending;
  {
    base::MutexLock lock(mu);
    // Its store gate would take a refresh's guard for one left by a crash.
    if (base::Error err = awaitRefreshLocked(ctx, kRefreshWait)) return err;
    if (unlinkRunningLocked()) return ErrSessionActive;
    if (frozenLocked()) return ErrLocalRecoveryPending;
    if (!cfg.PendingRevoke) return {};
    if (base::Error err = prepareMutationLocked()) return err;
    if (!revoker) return errNoRevoker;
    pending = *cfg.PendingRevoke;
  }

  base::Error err = revoke(ctx, pending);
  if (err && !base::Is(err, ErrCredentialAlreadyRevoked)) return err;

  base::MutexLock lock(mu);
  // A refresh may have begun during the call: its guard is no interrupted
  // transaction, and the refresh's own save keeps the request.
  base::Error waited = awaitRefreshLocked(ctx, kRefreshWait);
  bool unchanged = waited.ok() && cfg.PendingRevoke && sameRevocation(*cfg.PendingRevoke, pending);
  if (waited) return waited;
  if (!unchanged) return {};
  config::Config settled = cfg;
  settled.PendingRevoke.reset();
  if (base::Error saveErr = saveLocked(settled)) return saveErr;
  cfg = settled;
  return {};
}

}  // namespace quillmere::linkmgr
