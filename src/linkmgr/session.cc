// Pairing sessions: device code, approval, bootstrap, staged commit. Each
// step is ordered so that a crash, a cancellation or a cloud failure never
// leaves a binding in the cloud that nothing on this computer knows about.
#include <fmt/format.h>

#include <chrono>
#include <tuple>

#include "base/scope_exit.h"
#include "base/text.h"
#include "linkmgr/linkmgr.h"

namespace quillmere::linkmgr {

namespace {

using std::chrono::seconds;

// How long the cloud keeps a device code when it names no shorter lifetime.
constexpr int64_t kMaxPollSeconds = 600;
// Budget of the revocation of a binding the session could not make current.
constexpr auto kCompensationBudget = seconds(10);

const base::Error errNoPairer = base::Error::New("linkmgr: cliente de pareamento ausente");

// The new binding: the cloud's credentials, this manager's API base, and the
// consent the computer had chosen.
config::Config nextBinding(const std::string& apiBase, cloud::BootstrapResult&& r,
                           const config::Config& snapshot) {
  config::Config next;
  next.ApiBase = apiBase;
  next.IotEndpoint = r.iot_endpoint;
  next.ThingName = r.thing_name;
  next.IotToken = std::move(r.iot_token);
  next.CommandSigningKey = std::move(r.command_signing_key);
  next.IotTokenExpiresAt = r.iot_token_expires_at;
  next.EndpointID = r.endpoint_id;
  next.UninstallToken = std::move(r.uninstall_token);
  next.DiagnosticsUploadEnabled = snapshot.DiagnosticsUploadEnabled;
  next.DiagnosticsConsentSource = snapshot.DiagnosticsConsentSource;
  next.DiagnosticsConsentAt = snapshot.DiagnosticsConsentAt;
  return next;
}

PairingEvent eventOf(std::string kind) {
  PairingEvent e;
  e.Kind = std::move(kind);
  return e;
}

}  // namespace

base::Error Manager::StartPairing(const base::Context& ctx, EventCallback onEvent) {
  return reportFailure("Falha ao vincular", runSession(ctx, std::move(onEvent), false));
}

base::Error Manager::prepareSessionLocked(bool relink) {
  // A relink prepares through the relink store: it may supersede a guard.
  return relink ? prepareRelinkLocked() : prepareMutationLocked();
}

base::Error Manager::runSession(const base::Context& parent, EventCallback onEvent, bool relink) {
  if (!onEvent) onEvent = [](const PairingEvent&) {};
  const Events events{std::move(onEvent)};
  base::Context ctx;
  base::CancelFunc cancelSession;
  config::Config snapshot;
  {
    base::MutexLock lock(mu);
    // A relink preparation would take a refresh's guard for one left by a
    // crash, and a pairing's store gate would refuse it the same way.
    if (base::Error err = awaitRefreshLocked(parent, kRefreshWait)) return err;
    if (operationRunningLocked()) return ErrSessionActive;
    if (base::Error err = prepareSessionLocked(relink)) return err;
    if (cfg.PendingRevoke) return ErrRevokePending;
    if (!relink && cfg.HasCredentials() && !linkedInvalid) return ErrAlreadyLinked;
    if (relink && !cfg.HasCredentials()) return ErrNoActiveLink;
    std::tie(ctx, cancelSession) = base::WithCancel(parent);
    snapshot = cfg;
    base::MutexLock cancelLock(cancelMu);
    cancel = cancelSession;
    promotionStarted = false;
    beginSessionLocked();
  }

  base::Error err = doSession(ctx, events, relink, snapshot);

  {
    base::MutexLock lock(mu);
    base::MutexLock cancelLock(cancelMu);
    cancel.reset();
    promotionStarted = false;
    endSessionLocked();
  }
  cancelSession();
  return err;
}

base::Error Manager::doSession(const base::Context& ctx, const Events& onEvent, bool relink,
                               const config::Config& snapshot) {
  if (!pairer || !bootstrapper) return failSession(onEvent, errNoPairer);

  DeviceMeta device = meta ? meta() : DeviceMeta{};
  auto code = requestDeviceCode(ctx, device);
  if (!code.ok()) return failSession(onEvent, code.error());
  PairingEvent shown = eventOf("code");
  shown.UserCode = code->UserCode;
  shown.VerificationURI =
      code->VerificationURIComplete.empty() ? code->VerificationURI : code->VerificationURIComplete;
  emit(onEvent, shown);

  // The device code dies with its lifetime; polling past it is pointless.
  int64_t lifetime =
      code->ExpiresIn >= 1 && code->ExpiresIn < kMaxPollSeconds ? code->ExpiresIn : kMaxPollSeconds;
  auto [pollCtx, pollCancel] = base::WithTimeout(ctx, seconds(lifetime));
  base::ScopeExit pollDone(pollCancel);
  auto token = pollForApproval(pollCtx, code->DeviceCode, seconds(code->Interval));
  if (!token.ok()) return failSession(onEvent, token.error());
  emit(onEvent, eventOf("approved"));

  base::Error prepared;
  {
    base::MutexLock lock(mu);
    prepared = awaitRefreshLocked(ctx, kRefreshWait);
    if (prepared.ok()) prepared = prepareSessionLocked(relink);
  }
  if (prepared) return failSession(onEvent, prepared);
  // A relink stops the old binding and arms the refresh guard before the
  // bootstrap can create its successor; a binding whose unlink is pending
  // is stopped and untrusted already.
  RelinkFacts facts;
  config::Config current = snapshot;
  if (relink && !snapshot.UnlinkIntentArmed && !snapshot.UnlinkConfirmed) {
    if (base::Error err = prepareRelinkSession(ctx, facts, current))
      return failSession(onEvent, err);
  }

  auto boot = bootstrap(ctx, *token);
  token->clear();
  if (!boot.ok()) {
    base::Error err = boot.error();
    // The cloud certainly created nothing: the old binding may go on.
    // Otherwise it stays stopped and guarded until a relink settles it.
    if (facts.guardArmedHere && base::Is(err, ErrBootstrapNotConfirmed)) {
      if (base::Error disarm = setRelinkGuard(current, false)) {
        return failSession(onEvent, base::Join({err, disarm}));
      }
      reconnectCurrentIfTrusted();
    }
    return failSession(onEvent, err);
  }
  config::Config next = nextBinding(apiBase, std::move(*boot), snapshot);

  // A new endpoint leaves the old binding's credentials untouched in the
  // cloud, so its guard can come off now and it may run again should this
  // relink fail.
  if (facts.guardArmedHere && facts.trusted && next.EndpointID != current.EndpointID) {
    if (base::Error disarm = setRelinkGuard(current, false)) {
      compensateOrphanedBinding(next, "relink");
      return failSession(onEvent, disarm);
    }
    current = Config();
    facts.disarmedForNewEndpoint = true;
  }

  if (ctx.Done()) {
    compensateOrphanedBinding(next, relink ? "relink" : "unlink");
    if (facts.disarmedForNewEndpoint) reconnectSnapshotIfTrusted(current);
    return failSession(onEvent, ctx.Err());
  }
  if (relink) {
    if (base::Error err = commitRelink(ctx, next, facts.disconnected, current)) {
      if (facts.disarmedForNewEndpoint) reconnectSnapshotIfTrusted(current);
      return failSession(onEvent, err);
    }
    emit(onEvent, eventOf("bootstrapped"));
    return {};
  }
  if (base::Error err = commitPairing(ctx, next, snapshot)) return failSession(onEvent, err);
  emit(onEvent, eventOf("bootstrapped"));
  return {};
}

base::Error Manager::failSession(const Events& onEvent, base::Error err) {
  PairingEvent e = eventOf("error");
  e.ErrorCode = errorCode(err);
  emit(onEvent, e);
  return err;
}

base::Error Manager::commitPairing(const base::Context& ctx, config::Config& next,
                                   const config::Config& snapshot) {
  bool mayBeCurrent = false;
  base::Error err;
  {
    base::MutexLock lock(mu);
    err = installPairingLocked(ctx, next, mayBeCurrent);
  }
  if (err) {
    // A binding that may already be current on disk is settled by start-up
    // recovery, so it must stay valid in the cloud.
    if (!mayBeCurrent) compensateOrphanedBinding(next, "unlink");
    return err;
  }
  // The session of the invalid binding this one replaced may still run.
  if (snapshot.HasCredentials()) disconnectTransport();
  connectTransport();
  return {};
}

base::Error Manager::installPairingLocked(const base::Context& ctx, config::Config& next,
                                          bool& mayBeCurrent) {
  if (ctx.Done()) return ctx.Err();
  // Consent chosen while the user was approving wins over the snapshot's.
  next.DiagnosticsUploadEnabled = cfg.DiagnosticsUploadEnabled;
  next.DiagnosticsConsentSource = cfg.DiagnosticsConsentSource;
  next.DiagnosticsConsentAt = cfg.DiagnosticsConsentAt;
  if (base::Error err = saveStagingLocked(next)) return discardUnpromoted(err);
  if (base::Error err = beginPromotion(ctx)) return discardUnpromoted(err);
  if (base::Error err = storeErrorLocked(store->Promote())) {
    mayBeCurrent = base::Is(err, config::ErrPromotionOutcomeUnknown);
    return err;
  }
  cfg = next;
  linkedInvalid = false;
  return {};
}

base::Error Manager::beginPromotion(const base::Context& ctx) {
  base::MutexLock cancelLock(cancelMu);
  if (ctx.Done()) return ctx.Err();
  promotionStarted = true;
  return {};
}

base::Error Manager::discardUnpromoted(base::Error err) {
  if (base::Error discard = storeErrorLocked(store->DiscardStaging())) {
    return base::Join({err, discard});
  }
  return err;
}

void Manager::compensateOrphanedBinding(const config::Config& next, const std::string& reason) {
  if (!revoker) return;
  auto [ctx, release] = base::WithTimeout(base::Context::Background(), kCompensationBudget);
  config::RevokeRequest request{next.EndpointID, next.ThingName, next.UninstallToken.Clone(),
                                reason, ""};
  // Whatever the cloud answers, nothing more can be done for this binding
  // but to say that it may be left in the cloud.
  base::Error err = revoke(ctx, request);
  release();
  if (err) {
    log.Error(fmt::format("Falha ao revogar o vinculo {} que nao foi instalado: {}",
                          base::Quote(next.EndpointID), base::OneLine(err)));
  }
}

base::Error Manager::CancelPairing() {
  base::MutexLock cancelLock(cancelMu);
  if (!cancel || promotionStarted) return ErrNoSessionToCancel;
  // Cancelled under the lock so that a promotion that has not begun yet
  // sees it.
  (*cancel)();
  return {};
}

}  // namespace quillmere::linkmgr
