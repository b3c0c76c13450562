/*
 * Defines the link manager's sentinel errors, builds coded errors in the "linkmgr" domain, and
 * maps any error to the wire code reported to clients. errorCode first searches the error tree for
 * a coded node outside the pairing and cloud domains. Failing that, it uses a cloud refusal's own
 * code, and then fixed codes for cancellation, a deadline, a frozen store and a refresh still in
 * progress.
 */
#include "linkmgr/errors.h"

#include "base/context.h"
#include "config/model.h"
#include "pairing/pairing.h"

namespace quillmere::linkmgr {

const base::Error ErrSessionActive = base::Error::New("linkmgr: sessão de pareamento já ativa");
const base::Error ErrNoActiveLink = base::Error::New("linkmgr: nenhum vínculo ativo");
const base::Error ErrAlreadyLinked = base::Error::New("linkmgr: vínculo já ativo; use relink");
const base::Error ErrRevokePending = base::Error::New("linkmgr: revogação anterior ainda pendente");
const base::Error ErrNoSessionToCancel = base::Error::New("linkmgr: nenhuma sessão para cancelar");
const base::Error ErrCredentialAlreadyRevoked = base::Error::New("linkmgr: credencial já revogada");
const base::Error ErrRevokeNotSent = base::Error::New("linkmgr: revogação não enviada");
const base::Error ErrRevokeOutcomeUnknown =
    base::Error::New("linkmgr: resultado da revogação ambíguo");
const base::Error ErrBootstrapNotConfirmed =
    base::Error::New("linkmgr: bootstrap cloud não confirmado");
const base::Error ErrBootstrapOutcomeUnknown =
    base::Error::New("linkmgr: resultado do bootstrap ambíguo");
const base::Error ErrBindingChanged = base::Error::New("linkmgr: vinculo mudou durante a operacao");
const base::Error ErrLocalRecoveryPending = base::Error::New("linkmgr: recuperacao local pendente");
const base::Error ErrRefreshInProgress =
    base::Error::New("linkmgr: renovacao de credenciais em andamento");

// The WireCode overload turns the code into its word and calls the string overload, so both build
// errors in the same domain.
base::Error CodedError(base::WireCode code) {
  return CodedError(std::string(base::WireCodeName(code)));
}

base::Error CodedError(std::string code) {
  return base::Error::Coded(std::move(code), kCodeDomain);
}

namespace {

// Coded nodes that are not wire codes: the pairing client's refusal status
// and the cloud client's Retry-After.
bool privateDomain(std::string_view domain) {
  // Skipping these domains keeps a pairing refusal status or a Retry-After node inside a join from
  // being reported as the wire code.
  return domain.starts_with("pairing.") || domain.starts_with("cloud.");
}

// The first wire code in `err`'s tree.
std::string findWireCode(const base::Error& err) {
  if (err.ok()) return {};
  // The search is depth first, node before causes, first cause first. For
  // Join({CodedError("network_error"), ErrRevokeNotSent, cause}) the result is "network_error",
  // even when cause carries a code of its own.
  if (!err.Code().empty() && !privateDomain(err.Domain())) return err.Code();
  for (const base::Error& c : err.Causes()) {
    if (std::string code = findWireCode(c); !code.empty()) return code;
  }
  return {};
}

}  // namespace

std::string errorCode(const base::Error& err) {
  if (err.ok()) return {};
  if (std::string code = findWireCode(err); !code.empty()) return code;
  // Reached when no wire-coded node exists, for example a refusal that never passed through
  // mapPairingClientError; its code is returned untrimmed.
  if (auto refusal = pairing::AsError(err); refusal && !refusal->Code.empty()) {
    return refusal->Code;
  }
  auto word = [](base::WireCode code) { return std::string(base::WireCodeName(code)); };
  // The order matters: an error that is both cancelled and past its deadline reports "cancelled".
  if (base::Is(err, base::ErrCanceled)) return word(base::WireCode::kCancelled);
  if (base::Is(err, base::ErrDeadlineExceeded)) return word(base::WireCode::kExpiredToken);
  // The local sentinel and both config recovery sentinels all mean an interrupted transaction has
  // frozen the store.
  if (base::Is(err, ErrLocalRecoveryPending) ||
      base::Is(err, config::ErrPromotionRecoveryPending) ||
      base::Is(err, config::ErrRelinkRecoveryPending)) {
    return word(base::WireCode::kPersistenceFailed);
  }
  if (base::Is(err, ErrRefreshInProgress)) return word(base::WireCode::kRefreshInProgress);
  // Any error not recognised above falls back to "internal_error".
  return word(base::WireCode::kInternalError);
}

}  // namespace quillmere::linkmgr
