// The link manager's sentinel errors, its coded error and the wire code of
// any error that leaves a link operation.
#pragma once

#include <string>

#include "base/error.h"
#include "base/wire_code.h"

namespace quillmere::linkmgr {

extern const base::Error ErrSessionActive;             // a session or an unlink runs
extern const base::Error ErrNoActiveLink;              // nothing to relink or unlink
extern const base::Error ErrAlreadyLinked;             // pairing over a live binding
extern const base::Error ErrRevokePending;             // a revocation is still owed
extern const base::Error ErrNoSessionToCancel;         // nothing cancellable runs
extern const base::Error ErrCredentialAlreadyRevoked;  // the cloud had revoked it already
extern const base::Error ErrRevokeNotSent;             // the revocation never left the host
extern const base::Error ErrRevokeOutcomeUnknown;      // the revocation may have landed
extern const base::Error ErrBootstrapNotConfirmed;     // the cloud certainly created nothing
extern const base::Error ErrBootstrapOutcomeUnknown;   // the cloud may have created a binding
extern const base::Error ErrBindingChanged;            // the caller's binding was replaced
extern const base::Error ErrLocalRecoveryPending;      // an interrupted transaction freezes us
extern const base::Error ErrRefreshInProgress;         // a credential refresh did not end in time

// Domain of the errors made by CodedError.
inline constexpr char kCodeDomain[] = "linkmgr";

// An error carrying the wire code `code`; its message is the code's word.
base::Error CodedError(base::WireCode code);
// The same for a code the cloud worded (its poll status or refusal code,
// "cloud_revoke_http_<status>"), passed through as it is.
base::Error CodedError(std::string code);

// The wire code reported for `err`: "" for no error; the code of a coded
// error it wraps; a cloud refusal's own code; "cancelled"; "expired_token"
// for a deadline; "persistence_failed" for a frozen store;
// "refresh_in_progress"; else "internal_error".
std::string errorCode(const base::Error& err);

}  // namespace quillmere::linkmgr
