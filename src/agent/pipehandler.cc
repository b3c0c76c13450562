/*
 * Serves control-channel requests by delegating to the link manager and the agent's wake support.
 * Every link error is translated into a coded channel error through mapLinkError. Pairing and
 * relinking share runSession, which forwards each pairing event to the caller's emit as it
 * arrives. Status builds its payload from the manager's link status, then adds optional extras
 * whose source may be missing or may fail.
 */
#include "agent/pipehandler.h"

#include <fmt/format.h>

#include "agent/command_kind.h"
#include "agent/entry.h"
#include "agent/operations.h"
#include "base/link_state.h"
#include "i18n/catalog.h"
#include "ipc/protocol.h"
#include "linkmgr/errors.h"

namespace quillmere::agent {

base::Error mapLinkError(const base::Error& err) {
  // No error maps to no error, so callers can pass a result straight through.
  if (err.ok()) return {};
  using base::WireCode;
  static const std::pair<const base::Error*, WireCode> kSentinels[] = {
      {&linkmgr::ErrSessionActive, WireCode::kSessionActive},
      {&linkmgr::ErrNoActiveLink, WireCode::kNotLinked},
      {&linkmgr::ErrAlreadyLinked, WireCode::kAlreadyLinked},
      {&linkmgr::ErrRevokePending, WireCode::kRevocationPending},
      {&linkmgr::ErrLocalRecoveryPending, WireCode::kPersistenceFailed},
      {&linkmgr::ErrRefreshInProgress, WireCode::kRefreshInProgress},
      {&linkmgr::ErrNoSessionToCancel, WireCode::kNoSession},
      {&base::ErrCanceled, WireCode::kCancelled},
      {&base::ErrDeadlineExceeded, WireCode::kExpiredToken},
  };
  // The sentinels are tried in table order and the first match wins; e.g. an error matching
  // base::ErrDeadlineExceeded comes out as kExpiredToken.
  for (const auto& [sentinel, code] : kSentinels) {
    if (base::Is(err, *sentinel)) return ipc::CodedError(code);
  }
  // Codes the link manager or the channel put on an error; the pairing
  // client's HTTP detail is not a wire code.
  for (std::string_view domain :
       {std::string_view(linkmgr::kCodeDomain), std::string_view("ipc")}) {
    if (base::Error coded = base::FindCoded(err, domain)) return ipc::CodedError(coded.Code());
  }
  return ipc::CodedError(WireCode::kInternalError);
}

ipc::WakeRecord wakeRecord(const wakeconfirm::Wake& w) {
  ipc::WakeRecord r;
  // The tracker's unsigned id goes out as a signed 64-bit integer; WaitWake casts it back.
  r.id = static_cast<int64_t>(w.id);
  r.time = base::FormatRFC3339(w.time);
  r.mac = w.mac;
  for (const wakeconfirm::Destination& d : w.sent)
    r.sent.push_back({d.interface, d.subnet, d.address});
  r.window_seconds = w.windowSeconds;
  r.outcome = wakeconfirm::OutcomeName(w.outcome);
  // seconds is sent only for a confirmed wake; every other outcome leaves it at its default.
  if (w.outcome == wakeconfirm::Outcome::kConfirmed) r.seconds = w.seconds;
  r.address = w.address;
  return r;
}

base::Error pipeHandler::CancelPairing(const base::Context&) {
  return mapLinkError(manager.CancelPairing());
}

base::Error pipeHandler::runSession(const base::Context& ctx, const ipc::EmitFunc& emit,
                                    bool relink) {
  auto forward = [&emit](const linkmgr::PairingEvent& e) {
    emit(ipc::EventPayload{e.Kind, e.UserCode, e.VerificationURI, e.ErrorCode});
  };
  return mapLinkError(relink ? manager.StartRelink(ctx, forward)
                             : manager.StartPairing(ctx, forward));
}

base::Error pipeHandler::Relink(const base::Context& ctx, const ipc::EmitFunc& emit) {
  return runSession(ctx, emit, true);
}

base::Error pipeHandler::SetDiagnosticsConsent(const base::Context&, bool enabled,
                                               const std::string&) {
  // Only the administrator's settings can change consent here, whatever the
  // request claims.
  const std::string source = "app_settings";
  if (base::Error err = manager.SetDiagnosticsConsent(enabled, source)) return mapLinkError(err);
  // The consent event is published only after the manager has accepted the change, and only if a
  // publisher was given.
  if (publishDiagnosticsConsent) publishDiagnosticsConsent(enabled, source);
  return {};
}

base::Error pipeHandler::StartPairing(const base::Context& ctx, const ipc::StartPairingParams&,
                                      const ipc::EmitFunc& emit) {
  return runSession(ctx, emit, false);
}

ipc::StatusPayload pipeHandler::Status(const base::Context&) {
  linkmgr::LinkStatus s = manager.Status();
  ipc::StatusPayload p;
  p.state = base::LinkStateName(s.State);
  p.endpoint_id = s.EndpointID;
  p.agent_version = s.AgentVersion;
  p.diagnostics_enabled = s.DiagnosticsEnabled;
  p.pairing_active = s.PairingActive;
  p.revocation_pending = s.RevocationPending;
  p.service_state = "running";  // answering at all means running
  if (connectionWarning) p.connection_warning = connectionWarning();
  p.agent_platform = kPlatform;
  p.capabilities = Capabilities();
  // A subnet discovery failure leaves the list empty without failing the status request.
  if (auto subnets = ops().relaySubnets(); subnets.ok()) p.network_subnets = *subnets;
  // Both the wake support and its tracker are optional; without them the wake history is empty.
  if (wakes && wakes->wakeTracker()) {
    for (const wakeconfirm::Wake& w : wakes->wakeTracker()->Recent()) {
      p.wakes.push_back(wakeRecord(w));
    }
  }
  // A settings failure drops only the language, and is logged only when a logger is set.
  if (auto settings = ops().settingsLoader(); settings.ok()) {
    p.language = i18n::Resolve(settings->Language);
  } else if (log != nullptr) {
    log->Warning(fmt::format("Falha ao carregar settings locais; status segue sem idioma: {}",
                             settings.error()));
  }
  return p;
}

base::Error pipeHandler::Unlink(const base::Context& ctx) {
  return mapLinkError(manager.Unlink(ctx));
}

base::Result<ipc::WakeRecord> pipeHandler::Wake(const base::Context&, const std::string& mac) {
  // Without wake support, a wake is answered as an unknown operation.
  if (!wakes) return ipc::CodedError(base::WireCode::kUnknownOp);
  auto w = wakes->localWake(mac);
  if (!w.ok()) return w.error();
  return wakeRecord(*w);
}

base::Result<ipc::WakeRecord> pipeHandler::WaitWake(const base::Context& ctx, int64_t id) {
  if (!wakes || !wakes->wakeTracker()) return ipc::CodedError(base::WireCode::kUnknownWake);
  auto w = wakes->wakeTracker()->Await(ctx, static_cast<uint64_t>(id));
  // Await is bounded by ctx, and its errors go through mapLinkError, so a canceled or deadline
  // error becomes kCancelled or kExpiredToken.
  if (!w.ok()) return mapLinkError(w.error());
  // A successful Await that finds no wake means the tracker does not know the id.
  if (!*w) return ipc::CodedError(base::WireCode::kUnknownWake);
  return wakeRecord(**w);
}

}  // namespace quillmere::agent
