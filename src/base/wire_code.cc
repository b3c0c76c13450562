/*
 * Maps each WireCode to the word it has on the control channel and back. The switch in
 * WireCodeName is the only place the words are written; ParseWireCode hands that function to
 * ParseWord, so both directions use the same table. A new enumerator needs its own case here,
 * otherwise it falls through to the empty word at the end.
 */
#include "base/wire_code.h"

#include "base/enum_words.h"

namespace quillmere::base {

std::string_view WireCodeName(WireCode code) {
  switch (code) {
    case WireCode::kBadRequest:
      return "bad_request";
    case WireCode::kSchemaMismatch:
      return "schema_mismatch";
    case WireCode::kUnknownOp:
      return "unknown_op";
    case WireCode::kInternalError:
      return "internal_error";
    case WireCode::kServiceUnavailable:
      return "service_unavailable";
    case WireCode::kSessionActive:
      return "session_active";
    case WireCode::kBusy:
      return "busy";
    case WireCode::kNotLinked:
      return "not_linked";
    case WireCode::kAlreadyLinked:
      return "already_linked";
    case WireCode::kRevocationPending:
      return "revocation_pending";
    case WireCode::kPersistenceFailed:
      return "persistence_failed";
    case WireCode::kRefreshInProgress:
      return "refresh_in_progress";
    case WireCode::kNoSession:
      return "no_session";
    case WireCode::kCancelled:
      return "cancelled";
    case WireCode::kExpiredToken:
      return "expired_token";
    case WireCode::kNetworkError:
      return "network_error";
    case WireCode::kPairingFailed:
      return "pairing_failed";
    case WireCode::kHostCredentialSetupFailed:
      return "host_credential_setup_failed";
    case WireCode::kHostCredentialNamespaceRefresh:
      return "host_credential_namespace_refresh";
    case WireCode::kInvalidTargetMac:
      return "invalid_target_mac";
    case WireCode::kNoBroadcastTarget:
      return "no_broadcast_target";
    case WireCode::kSendError:
      return "send_error";
    case WireCode::kUnknownWake:
      return "unknown_wake";
  }
  // Reached only by a value that matches no case, such as an integer cast to WireCode.
  return "";
}

std::optional<WireCode> ParseWireCode(std::string_view word) {
  // Parsing reuses WireCodeName, so a word added to the switch is accepted here with no further
  // change.
  return ParseWord(word, WireCodeName);
}

}  // namespace quillmere::base
