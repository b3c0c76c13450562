// The error codes this program itself puts on the control channel: in a
// request's error answer and in a link session's "error" event. Inside the
// program a code is this enum; the words exist only where it crosses the
// channel. The set on the wire is open: a refusal the cloud words itself
// (its poll status, its refusal code, "cloud_revoke_http_<status>") passes
// through as the cloud's text and has no value here.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::base {

enum class WireCode : std::uint8_t {
  // The channel's own.
  kBadRequest,
  kSchemaMismatch,
  kUnknownOp,
  kInternalError,
  kServiceUnavailable,
  kSessionActive,
  kBusy,
  // A link operation's.
  kNotLinked,
  kAlreadyLinked,
  kRevocationPending,
  kPersistenceFailed,
  kRefreshInProgress,
  kNoSession,
  kCancelled,
  kExpiredToken,
  kNetworkError,
  kPairingFailed,
  kHostCredentialSetupFailed,
  kHostCredentialNamespaceRefresh,
  // A wake's.
  kInvalidTargetMac,
  kNoBroadcastTarget,
  kSendError,
  kUnknownWake,
};

// The code's word on the wire: "bad_request", "not_linked", ...
std::string_view WireCodeName(WireCode code);

// The code a word names; nullopt for any other text, a code the cloud
// worded included.
std::optional<WireCode> ParseWireCode(std::string_view word);

}  // namespace quillmere::base
