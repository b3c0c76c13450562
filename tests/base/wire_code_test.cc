/*
 * Pins the words the control channel uses for its error codes: each code in the table maps to its
 * word and each word parses back to its code. A sweep over every value of the enum's underlying
 * type then counts the named ones, so a code that has a word but no row here makes the test fail.
 */
#include "base/wire_code.h"

#include <gtest/gtest.h>

#include <limits>
#include <type_traits>

namespace quillmere::base {
namespace {

// The words are what the command-line tool and any other client of the
// control channel match on: each code keeps its word.
TEST(WireCode, EachCodeHasItsWordAndOnlyTheseWordsParse) {
  const struct {
    WireCode code;
    std::string_view word;
  } kCodes[] = {
      {WireCode::kBadRequest, "bad_request"},
      {WireCode::kSchemaMismatch, "schema_mismatch"},
      {WireCode::kUnknownOp, "unknown_op"},
      {WireCode::kInternalError, "internal_error"},
      {WireCode::kServiceUnavailable, "service_unavailable"},
      {WireCode::kSessionActive, "session_active"},
      {WireCode::kBusy, "busy"},
      {WireCode::kNotLinked, "not_linked"},
      {WireCode::kAlreadyLinked, "already_linked"},
      {WireCode::kRevocationPending, "revocation_pending"},
      {WireCode::kPersistenceFailed, "persistence_failed"},
      {WireCode::kRefreshInProgress, "refresh_in_progress"},
      {WireCode::kNoSession, "no_session"},
      {WireCode::kCancelled, "cancelled"},
      {WireCode::kExpiredToken, "expired_token"},
      {WireCode::kNetworkError, "network_error"},
      {WireCode::kPairingFailed, "pairing_failed"},
      {WireCode::kHostCredentialSetupFailed, "host_credential_setup_failed"},
      {WireCode::kHostCredentialNamespaceRefresh, "host_credential_namespace_refresh"},
      {WireCode::kInvalidTargetMac, "invalid_target_mac"},
      {WireCode::kNoBroadcastTarget, "no_broadcast_target"},
      {WireCode::kSendError, "send_error"},
      {WireCode::kUnknownWake, "unknown_wake"},
  };
  for (const auto& c : kCodes) {
    EXPECT_EQ(WireCodeName(c.code), c.word);
    EXPECT_EQ(ParseWireCode(c.word), c.code) << c.word;
  }
  // No value without a row above.
  size_t named = 0;
  using U = std::underlying_type_t<WireCode>;
  // WireCodeName is empty for a value with no word, so the count equals the table's rows only when
  // no value outside the table has a name.
  for (unsigned i = 0; i <= std::numeric_limits<U>::max(); ++i) {
    if (!WireCodeName(static_cast<WireCode>(i)).empty()) ++named;
  }
  EXPECT_EQ(named, std::size(kCodes));
  // Parsing is exact, with no trimming or case folding, and words that look like codes but are not
  // in the table give nullopt.
  for (std::string_view other : {"", "Busy", "busy ", "access_denied", "cloud_revoke_http_500"}) {
    EXPECT_EQ(ParseWireCode(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace quillmere::base
