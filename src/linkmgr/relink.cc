// Relink: a new binding from a fresh pairing replaces the current one. The
// old binding stays current until the new one is committed and is revoked
// ("relink") only afterwards, so the computer is never left without a
// binding while the user approves. Between approval and commit the old
// binding is stopped and guarded, so that a crash leaves a journal that
// start-up recovery or the next relink can settle.
#include "base/crypto.h"
#include "linkmgr/binding.h"
#include "linkmgr/linkmgr.h"

namespace quillmere::linkmgr {

base::Error Manager::StartRelink(const base::Context& ctx, EventCallback onEvent) {
  return reportFailure("Falha no relink", runSession(ctx, std::move(onEvent), true));
}

base::Error Manager::prepareRelinkLocked() {
  if (base::Error err = finishConfirmedUnlinkLocked()) return err;
  if (cfg.UnlinkConfirmed) {
    return storeErrorLocked(config::ErrConfirmedUnlinkRecoveryPending);
  }
  // Nothing to replace: the ordinary gate settles what it can, and the
  // session then refuses with ErrNoActiveLink (the relink preparation could
  // only call it a binding that changed).
  if (!cfg.HasCredentials()) return prepareMutationLocked();
  config::PrepareRelinkResult r = store->PrepareRelink(cfg);
  // The flag reports a guard armed on disk even when clearing old
  // candidates failed; the binding is untrusted either way.
  if (r.supersedesRefreshGuard) {
    cfg.RefreshGuardArmed = true;
    linkedInvalid = true;
  }
  return storeErrorLocked(std::move(r.err));
}

base::Error Manager::discardRelinkUnpromoted(base::Error err, const config::Config& current) {
  if (base::Error discard = storeErrorLocked(store->DiscardRelinkStaging(current))) {
    return base::Join({err, discard});
  }
  return err;
}

base::Error Manager::prepareRelinkSession(const base::Context& ctx, RelinkFacts& facts,
                                          config::Config& current) {
  {
    // From here to the end of the session the old binding is stopped and
    // guarded by this relink: other changes of it are refused.
    base::MutexLock lock(mu);
    holdForRelinkLocked();
  }
  if (transport) {
    disconnectTransport();
    facts.disconnected = true;
  }
  if (ctx.Done()) {
    reconnectCurrentIfTrusted();
    return ctx.Err();
  }
  base::Error prepared;
  {
    base::MutexLock lock(mu);
    prepared = prepareRelinkLocked();
    current = cfg;
    facts.trusted = bindingTrustedLocked();
  }
  if (prepared) {
    reconnectCurrentIfTrusted();
    return prepared;
  }
  if (!current.RefreshGuardArmed) {
    if (base::Error err = setRelinkGuard(current, true)) {
      reconnectCurrentIfTrusted();
      return err;
    }
    facts.guardArmedHere = true;
    current = Config();
  }
  if (ctx.Done()) {
    if (!facts.guardArmedHere) return ctx.Err();
    if (base::Error err = setRelinkGuard(current, false)) return base::Join({ctx.Err(), err});
    reconnectCurrentIfTrusted();
    return ctx.Err();
  }
  return {};
}

base::Error Manager::commitRelink(const base::Context& ctx, config::Config& next, bool disconnected,
                                  const config::Config& current) {
  if (base::Error err = config::SetPendingRevoke(&next, current.EndpointID, current.ThingName,
                                                 current.UninstallToken.Clone(), "relink", "")) {
    compensateOrphanedBinding(next, "relink");
    return err;
  }

  bool mayBeCurrent = false;
  config::RevokeRequest stored;
  base::Error err;
  {
    base::MutexLock lock(mu);
    err = installRelinkLocked(ctx, next, current, mayBeCurrent, stored);
  }
  if (err) {
    // A binding that may already be current on disk is settled by start-up
    // recovery, so it must stay valid in the cloud.
    if (!mayBeCurrent) compensateOrphanedBinding(next, "relink");
    return err;
  }
  if (!disconnected) disconnectTransport();
  connectTransport();

  // From here on the relink is committed; the old binding's revocation
  // stays stored until it is confirmed, by now or by the retry loop. The
  // new binding's session may be refreshing already: its guard is no
  // interrupted transaction, so the store is touched only once it is off.
  auto deferred = [&](const base::Error& err) {
    log.Warning("Revogacao do vinculo anterior adiada para a proxima tentativa: " +
                base::OneLine(err));
    return base::Error{};
  };
  {
    base::MutexLock relock(mu);
    if (base::Error err = awaitRefreshLocked(ctx, kRefreshWait)) return deferred(err);
    if (base::Error err = prepareMutationLocked()) return err;
  }
  config::RevokeRequest request = stored;
  request.ExpectedBindingGeneration.clear();
  base::Error revoked = revoke(ctx, request);
  if (revoked && !base::Is(revoked, ErrCredentialAlreadyRevoked)) return deferred(revoked);

  base::MutexLock relock(mu);
  if (base::Error err = awaitRefreshLocked(ctx, kRefreshWait)) return deferred(err);
  if (!cfg.PendingRevoke || !sameRevocation(*cfg.PendingRevoke, stored)) return {};
  config::Config settled = cfg;
  settled.PendingRevoke.reset();
  if (base::Error err = saveLocked(settled)) {
    if (base::Is(err, ErrLocalRecoveryPending)) return err;
    // The relink stands; the request stays stored and the retry loop sends
    // it again.
    log.Error("Revogacao do vinculo anterior confirmada, mas nao removida do armazenamento: " +
              base::OneLine(err));
  }
  cfg = settled;
  return {};
}

base::Error Manager::installRelinkLocked(const base::Context& ctx, config::Config& next,
                                         const config::Config& current, bool& mayBeCurrent,
                                         config::RevokeRequest& stored) {
  if (ctx.Done()) return ctx.Err();
  // A relinked binding starts without consent.
  next.DiagnosticsUploadEnabled = false;
  next.DiagnosticsConsentSource.clear();
  next.DiagnosticsConsentAt.clear();
  if (base::Error err = storeErrorLocked(store->SaveRelinkStaging(current, next))) {
    return discardRelinkUnpromoted(err, current);
  }
  if (base::Error err = beginPromotion(ctx)) return discardRelinkUnpromoted(err, current);
  if (base::Error err = storeErrorLocked(store->PromoteRelink(current))) {
    mayBeCurrent = base::Is(err, config::ErrPromotionOutcomeUnknown) ||
                   base::Is(err, config::ErrRelinkRecoveryPending);
    return err;
  }
  cfg = next;
  linkedInvalid = false;
  thawLocked();
  // The new binding is not held: its session may refresh at once.
  releaseRelinkHoldLocked();
  // As stored: the store stamped it with the new binding's generation.
  stored = *cfg.PendingRevoke;
  return {};
}

}  // namespace quillmere::linkmgr
